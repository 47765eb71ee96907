// Which shared libraries a release bundle must carry itself. A library
// stays a system dependency only when a Debian package that a desktop is sure
// to have owns it: the packages the README's install line names, the
// essential packages every Debian system has, and everything those depend
// on. Every other library the executables load (ISA-L, spdlog, fmt,
// libsodium, libarchive, ...) is copied into the bundle's lib/, which the
// executables find through their $ORIGIN/../lib run path.
//
//   node scripts/lib/bundle-libraries.mjs LIB_DIR FILE... -- PACKAGE...
//
// copies the libraries of the executables among FILE into LIB_DIR and
// prints their names.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

/** { name: { essential, provides: [..], depends: [[alternative, ...], ...] } } of the installed packages. */
export function installedPackages() {
  const text = execFileSync(
    'dpkg-query',
    ['-W', '-f', '${Package}\t${Essential}\t${Provides}\t${Pre-Depends}\t${Depends}\t${db:Status-Abbrev}\n'],
    { encoding: 'utf8' },
  );
  const names = (field) =>
    field
      .split(',')
      .map((group) =>
        group
          .split('|')
          .map((alternative) => alternative.trim().split(/[\s(:]/)[0])
          .filter(Boolean),
      )
      .filter((group) => group.length > 0);
  const packages = {};
  for (const line of text.split('\n')) {
    const [name, essential, provides, preDepends, depends, status] = line.split('\t');
    if (!name || !status?.startsWith('ii')) continue;
    packages[name] = {
      essential: essential === 'yes',
      provides: names(provides).flat(),
      depends: [...names(preDepends), ...names(depends)],
    };
  }
  return packages;
}

/**
 * The packages that installing `roots` brings, with the essential ones and
 * their dependencies: of each group of alternatives the first that is
 * installed here (a virtual name through the package that provides it).
 */
export function dependencyClosure(roots, packages = installedPackages()) {
  const providers = {};
  for (const [name, info] of Object.entries(packages)) {
    for (const virtual of info.provides) (providers[virtual] ??= []).push(name);
  }
  const resolve = (name) => (packages[name] ? name : providers[name]?.[0]);
  const closure = new Set();
  const queue = [...roots, ...Object.keys(packages).filter((name) => packages[name].essential)];
  while (queue.length > 0) {
    const name = resolve(queue.pop());
    if (!name || closure.has(name)) continue;
    closure.add(name);
    for (const group of packages[name].depends) {
      const chosen = group.find((alternative) => resolve(alternative));
      if (chosen) queue.push(chosen);
    }
  }
  return closure;
}

/** The libraries `ldd` resolves for `file`: [{ name, path }]; unresolved ones have path null. */
export function sharedLibraries(file, env = process.env) {
  const out = execFileSync('ldd', [file], { encoding: 'utf8', env });
  const libraries = [];
  for (const line of out.split('\n')) {
    const match = /^\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$/.exec(line);
    if (!match) continue;
    libraries.push({ name: match[1], path: match[2] === 'not found' ? null : match[2] });
  }
  return libraries;
}

/**
 * The packages that own `files` (under any of their /lib, /usr/lib or
 * resolved names), asked of dpkg -S in one go: Map(file => package or null).
 */
export function owningPackages(files) {
  const names = new Map();
  for (const file of files) {
    const candidates = new Set([file, fs.realpathSync(file)]);
    for (const name of [...candidates]) candidates.add(name.startsWith('/usr/') ? name.slice(4) : `/usr${name}`);
    names.set(file, [...candidates]);
  }
  let out = '';
  try {
    out = execFileSync('dpkg', ['-S', ...new Set([...names.values()].flat())], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      maxBuffer: 64 * 1024 * 1024,
    });
  } catch (error) {
    // dpkg -S fails when any one name has no owner; the others are still told.
    out = error.stdout ?? '';
  }
  const owners = new Map();
  for (const line of out.split('\n')) {
    // "libfoo1:amd64: /usr/lib/x86_64-linux-gnu/libfoo.so.1"; diversions say otherwise.
    const at = line.indexOf(': /');
    if (at < 0 || line.startsWith('diversion')) continue;
    owners.set(line.slice(at + 2), line.slice(0, at).split(',')[0].split(':')[0].trim());
  }
  return new Map([...names].map(([file, candidates]) => [file, candidates.map((c) => owners.get(c)).find(Boolean) ?? null]));
}

export function isElf(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const magic = Buffer.alloc(4);
    return fs.readSync(fd, magic, 0, 4, 0) === 4 && magic.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
  } finally {
    fs.closeSync(fd);
  }
}

function main(argv) {
  const separator = argv.indexOf('--');
  if (separator < 2) {
    process.stderr.write('usage: bundle-libraries.mjs LIB_DIR EXECUTABLE... -- PACKAGE...\n');
    process.exit(2);
  }
  const [libDir, ...files] = argv.slice(0, separator);
  // Scripts beside the executables need nothing.
  const executables = files.filter(isElf);
  const system = dependencyClosure(argv.slice(separator + 1));
  const needed = new Map();
  const loads = new Map();
  for (const executable of executables) {
    const files = [];
    for (const { name, path: file } of sharedLibraries(executable)) {
      if (!file) throw new Error(`${executable}: ${name} is not found`);
      needed.set(name, file);
      files.push(file);
    }
    loads.set(executable, files);
  }
  const owners = owningPackages(new Set(needed.values()));
  const bundled = [...needed].filter(([, file]) => !system.has(owners.get(file)));
  const bundledFiles = new Set(bundled.map(([, file]) => file));
  for (const executable of executables) {
    // Only an executable that needs a library from lib/ looks there.
    if (!loads.get(executable).some((file) => bundledFiles.has(file))) continue;
    const dynamic = execFileSync('readelf', ['-d', executable], { encoding: 'utf8' });
    if (!/\(RPATH\)\s+Library rpath: \[\$ORIGIN\/\.\.\/lib\]/.test(dynamic)) {
      throw new Error(`${executable} does not look for libraries in $ORIGIN/../lib: rebuild it`);
    }
  }
  fs.mkdirSync(libDir, { recursive: true });
  for (const [name, file] of bundled.sort()) {
    const target = path.join(libDir, name);
    fs.copyFileSync(file, target);
    fs.chmodSync(target, 0o644);
    process.stdout.write(`${name}\n`);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main(process.argv.slice(2));
