// What the update tests share: the test build's update programs, releases
// packed by scripts/package, bundles unpacked from them, and how to look at
// a bundle, the processes running from it and the updater's log records.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { defaultBinary, repoRoot, waitFor } from './quillory.mjs';

export const run = promisify(execFile);
export const NEW_VERSION = '0.1.5';
export const NOTES = 'Faster captures.\nA calmer popup.';
export const PUB_DATE = '2025-07-24T09:30:00Z';
// Keeps the background cycle out of the tests that do not look at it.
export const NO_CYCLE = '3600000 3600000 3600000';

// The test build's second executable, carrying the local feed's endpoint and
// a throwaway key (scripts/build test makes both).
export const updateBinary = path.join(path.dirname(defaultBinary), 'quillory-update');
// The same program built as the next version: the newer release runs the
// version it names.
export const nextBinary = path.join(path.dirname(defaultBinary), 'quillory-update-next');
// Its install helper, verifying with the same throwaway key.
export const updateHelper = path.join(path.dirname(defaultBinary), 'quillory-update-install-update');
export const keyFile = path.join(repoRoot, 'build/update-key/quillory.key');
// What pkexec leaves of the environment.
export const BARE_ENV = Object.freeze({ PATH: '/usr/sbin:/usr/bin:/sbin:/bin' });

export function builtEndpoint() {
  const cache = readFileSync(path.join(path.dirname(defaultBinary), 'CMakeCache.txt'), 'utf8');
  return /^QUILLORY_TEST_UPDATER_ENDPOINT:STRING=(.*)$/m.exec(cache)?.[1] ?? '';
}

/** The programs the update tests need, or what is missing. */
export function assertUpdateBuild(assert) {
  for (const file of [updateBinary, updateHelper, nextBinary]) {
    assert.ok(existsSync(file), `${file} is missing: scripts/build test makes it (minisign needed)`);
  }
}

/**
 * Makes a release of `binary` (quillory-update) with scripts/package in a
 * stage under `scratch`; signs it for the feed at `feedUrl` when given a key.
 */
export async function packageRelease({ scratch, feedUrl, version, out, key, binary = updateBinary }) {
  const stage = await fs.mkdtemp(path.join(scratch, 'stage-'));
  await fs.symlink(binary, path.join(stage, 'quillory'));
  await fs.symlink(updateHelper, path.join(stage, 'quillory-install-update'));
  const args = ['--build-dir', stage, '--out', out, '--version', version];
  if (key) args.push('--key', key, '--base-url', `${feedUrl}/archives`, '--notes', NOTES, '--pub-date', PUB_DATE);
  await run(path.join(repoRoot, 'scripts/package'), args);
  const name = `quillory-${version}-linux-${os.machine()}.tar.gz`;
  const made = { name, archive: await fs.readFile(path.join(out, name)) };
  if (key) made.manifest = JSON.parse(await fs.readFile(path.join(out, 'latest.json'), 'utf8'));
  return made;
}

/** The signature the feed's manifest gives a signed release. */
export function signatureOf(made) {
  return made.signature ?? made.manifest.platforms[`linux-${os.machine()}-app`].signature;
}

/** Unpacks `made` into a new directory under `scratch`; gives the bundle's path. */
export async function unpackRelease(scratch, made) {
  const home = await fs.mkdtemp(path.join(scratch, 'install-'));
  await fs.writeFile(path.join(home, 'release.tar.gz'), made.archive);
  await run('tar', ['-xzf', path.join(home, 'release.tar.gz'), '-C', home]);
  await fs.rm(path.join(home, 'release.tar.gz'));
  const [bundle] = await fs.readdir(home);
  return path.join(home, bundle);
}

/**
 * Runs `argv` as pkexec runs it: as root, with a bare environment; gives the
 * exit code and what it printed.
 */
export function runPrivileged(argv, env = {}) {
  return run(argv[0], argv.slice(1), { env: { ...BARE_ENV, ...env } }).then(
    ({ stdout }) => ({ code: 0, stdout }),
    (error) => ({ code: error.code, stdout: error.stdout }),
  );
}

/** Runs a bundle's install helper as pkexec would, on `made` handed over in a directory under `scratch`. */
export async function runHelper({ scratch, bundle, version, made, env = {} }) {
  const handover = await fs.mkdtemp(path.join(scratch, 'handover-'));
  await fs.writeFile(path.join(handover, 'release.tar.gz'), made.archive);
  await fs.writeFile(path.join(handover, 'release.tar.gz.sig'), signatureOf(made));
  const argv = [path.join(bundle, 'bin/quillory-install-update'), path.join(handover, 'release.tar.gz'), path.join(handover, 'release.tar.gz.sig'), version];
  return runPrivileged(argv, env);
}

/** Every file under `dir` with its mode and content hash (link targets for links). */
export async function snapshot(dir) {
  const entries = {};
  for (const entry of await fs.readdir(dir, { recursive: true, withFileTypes: true })) {
    const file = path.join(entry.parentPath ?? entry.path, entry.name);
    const stat = await fs.lstat(file);
    let content = '';
    if (stat.isSymbolicLink()) content = await fs.readlink(file);
    else if (stat.isFile()) content = createHash('sha256').update(await fs.readFile(file)).digest('hex');
    entries[path.relative(dir, file)] = `${stat.mode.toString(8)} ${content}`;
  }
  return entries;
}

/** The processes whose executable is `file`. */
export async function processesOf(file) {
  const pids = [];
  for (const name of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if ((await fs.readlink(`/proc/${name}/exe`)) === file) pids.push(Number(name));
    } catch {
      // gone, or not ours to look at
    }
  }
  return pids;
}

export function updaterRecords(log) {
  return log
    .split('\n')
    .map((line) => /\] \[(\w+)\] \[quillory_desktop_lib::updater\] (.*)$/.exec(line))
    .filter(Boolean)
    .map((m) => `${m[1]} ${m[2]}`);
}

/** The marker's first line: the app and its version. */
export async function markerVersion(bundle) {
  return (await fs.readFile(path.join(bundle, '.quillory-bundle'), 'utf8')).split('\n')[0];
}

/** Waits for the program to end by restarting; gives the restarted process's id. */
export async function restarted(q, bundle) {
  await waitFor(() => !q.running, { timeoutMs: 60000, message: `the program did not restart\n${q.outputTail()}` });
  const executable = path.join(bundle, 'bin/quillory');
  const pid = await waitFor(async () => (await processesOf(executable)).find((p) => p !== q.pid), {
    timeoutMs: 20000,
    message: 'no new process runs from the bundle',
  });
  return pid;
}

export async function endProcess(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  await waitFor(async () => !existsSync(`/proc/${pid}`), { timeoutMs: 10000, message: `process ${pid} did not end` }).catch(
    () => process.kill(pid, 'SIGKILL'),
  );
}
