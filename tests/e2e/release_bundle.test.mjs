// A release starts where a user unpacks it: the archive that scripts/package
// makes carries the libraries a Debian 12 desktop lacks, and every library
// its executables load from outside the bundle belongs to a package of the
// README's install line, to an essential package, or to what those depend on.
// The install helper, which runs as root, loads none from the bundle. The
// archive ships the same modes whatever the packer's umask; its marker keeps
// the form installed apps read, and its file list names every path it ships
// outside lib/.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import {
  dependencyClosure,
  installedPackages,
  isElf,
  owningPackages,
  sharedLibraries,
} from '../../scripts/lib/bundle-libraries.mjs';
import { defaultBinary, repoRoot } from './lib/quillory.mjs';

const run = promisify(execFile);

/** The packages of the README's one install line for a release. */
function readmePackages() {
  const readme = readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const release = readme.slice(readme.indexOf('## Packaging a signed release'));
  const line = /^sudo apt-get install (.+)$/m.exec(release);
  assert.ok(line, 'the README release section has no apt-get install line');
  return line[1].trim().split(/\s+/);
}

let scratch;
let archive;
let bundle;

before(async () => {
  scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-bundle-'));
  const stage = path.join(scratch, 'stage');
  await fs.mkdir(stage);
  await fs.symlink(defaultBinary, path.join(stage, 'quillory'));
  const helper = path.join(path.dirname(defaultBinary), 'quillory-install-update');
  await fs.symlink(helper, path.join(stage, 'quillory-install-update'));
  // Packed under Ubuntu's default umask, which leaves new folders group-writable.
  const { stdout } = await run('bash', [
    '-c',
    'umask 002 && exec "$@"',
    'package',
    path.join(repoRoot, 'scripts/package'),
    '--build-dir',
    stage,
    '--out',
    path.join(scratch, 'out'),
  ]);
  archive = stdout.trim();
  const home = path.join(scratch, 'home');
  await fs.mkdir(home);
  await run('tar', ['-xzf', archive, '-C', home]);
  const [name] = await fs.readdir(home);
  bundle = path.join(home, name);
});

after(async () => {
  if (scratch) await fs.rm(scratch, { recursive: true, force: true });
});

test('every library of an unpacked release resolves, from its own lib/ or from a package the README names', async () => {
  const packages = installedPackages();
  const named = readmePackages();
  for (const name of named) assert.ok(packages[name], `${name} from the README is not a package installed here`);
  const allowed = dependencyClosure(named, packages);
  const env = { ...process.env };
  delete env.LD_LIBRARY_PATH;

  const executables = [];
  for (const name of await fs.readdir(path.join(bundle, 'bin'))) {
    const file = path.join(bundle, 'bin', name);
    if (isElf(file)) executables.push(file);
  }
  assert.deepEqual(executables.map((e) => path.basename(e)).sort(), ['quillory', 'quillory-install-update']);
  const fromBundle = new Set();
  for (const executable of executables) {
    const libraries = sharedLibraries(executable, env);
    assert.deepEqual(
      libraries.filter((l) => !l.path).map((l) => l.name),
      [],
      `${path.basename(executable)} has unresolved libraries`,
    );
    const outside = libraries.filter((l) => !l.path.startsWith(`${bundle}/`));
    for (const l of libraries) if (!outside.includes(l)) fromBundle.add(l.name);
    const owners = owningPackages(outside.map((l) => l.path));
    const foreign = outside
      .filter((l) => !allowed.has(owners.get(l.path)))
      .map((l) => `${l.name} (${l.path}, ${owners.get(l.path) ?? 'no package'})`);
    assert.deepEqual(foreign, [], `${path.basename(executable)} loads libraries a desktop may not have`);
  }
  // The install helper runs as root: it has no run path and loads nothing
  // from the bundle, whose lib/ a user may be able to change.
  const helper = path.join(bundle, 'bin/quillory-install-update');
  const dynamic = (await run('readelf', ['-d', helper])).stdout;
  assert.doesNotMatch(dynamic, /\((RPATH|RUNPATH)\)/, 'the install helper has a run path');
  const helperLibraries = sharedLibraries(helper, env);
  assert.deepEqual(
    helperLibraries.filter((l) => !l.path || l.path.startsWith(`${bundle}/`)).map((l) => l.name),
    [],
    'the install helper loads libraries from the bundle',
  );
  // The libraries that sent this bundle out incomplete come from its own lib/.
  for (const name of ['libisal.so', 'libspdlog.so', 'libfmt.so', 'libsodium.so', 'libarchive.so']) {
    assert.ok([...fromBundle].some((l) => l.startsWith(name)), `${name} does not come from the bundle`);
  }
});

test('the archive ships fixed modes whatever the umask, a marker installed apps read and a list of every path', async () => {
  const { stdout } = await run('tar', ['--numeric-owner', '-tvzf', archive]);
  const entries = stdout
    .trim()
    .split('\n')
    .map((line) => {
      const [mode, owner, , , , name] = line.split(/\s+/);
      return { mode, owner, name: name.replace(/\/$/, '') };
    });
  const top = path.basename(bundle);
  const wrong = entries.filter(({ mode, owner, name }) => {
    if (owner !== '0/0') return true;
    if (mode.startsWith('d')) return mode !== 'drwxr-xr-x';
    const executable = ['bin/quillory', 'bin/quillory-install-update'].includes(path.relative(top, name));
    return mode !== (executable ? '-rwxr-xr-x' : '-rw-r--r--');
  });
  assert.deepEqual(wrong, []);
  assert.ok(entries.some(({ name }) => name === `${top}/lib`));

  const shipped = entries
    .map(({ name }) => path.relative(top, name))
    .filter((name) => !['', '.quillory-bundle', '.quillory-files'].includes(name) && !name.startsWith('lib/'));
  // Installed apps read a new release's marker before they unpack it, by
  // this rule: one plain name, or two joined by a slash. A deeper line would
  // leave them unable ever to update.
  const plain = (name) => name !== '' && name !== '.' && name !== '..';
  const installedAppsRead = (line) => line.split('/').length <= 2 && line.split('/').every(plain);
  const [first, ...marked] = readFileSync(path.join(bundle, '.quillory-bundle'), 'utf8').trimEnd().split('\n');
  assert.match(first, /^com\.quillory\.app \d+\.\d+\.\d+/);
  assert.deepEqual(marked.filter((line) => !installedAppsRead(line)), []);
  // The top level and the entries of bin/ and share/, the file list among them.
  const topAndBinShare = shipped.filter((name) => !name.includes('/') || /^(bin|share)\/[^/]+$/.test(name));
  assert.deepEqual([...marked].sort(), ['.quillory-files', ...topAndBinShare].sort());

  const listed = readFileSync(path.join(bundle, '.quillory-files'), 'utf8').trimEnd().split('\n');
  assert.deepEqual(listed, [...shipped].sort());
  assert.ok(listed.includes('share/applications/com.quillory.app.desktop'), listed.join(' '));
});
