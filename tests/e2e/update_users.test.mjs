// Updates by the app of a user who is not root, in the real program: the
// bundle is a release made by scripts/package, unpacked by root as the
// README says for every user of the computer (or by the user into a shared
// sticky folder), and the app runs as a throw-away user with a D-Bus
// session of its own. It runs in a mount namespace of its own whose
// /usr/bin/pkexec is a stand-in: it hands the command to this test, which
// runs it as root with a bare environment, as pkexec does, and records the
// call. A dead install's lock and staging folder do not keep the user from
// the administrator step, a release another install put in place while the
// user's download ran is restarted into without asking for administrator
// rights, and a bundle in a folder every user may write to, where another
// user could plant a lock, is refused before any download, naming the
// folder and the way out.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { makeCertificates, startReleaseFeed } from '../fixtures/release/server.mjs';
import { ONBOARDED, VERSION, launch, makeDirs, removeDirs, seedSettings, waitFor } from './lib/quillory.mjs';
import {
  NEW_VERSION,
  NO_CYCLE,
  assertUpdateBuild,
  builtEndpoint,
  endProcess,
  keyFile,
  markerVersion,
  nextBinary,
  packageRelease,
  restarted,
  run,
  runHelper,
  runPrivileged,
  snapshot,
  unpackRelease,
  updaterRecords,
} from './lib/updates.mjs';

const USER = `qyupd${process.pid}`;
const NOBODY = 65534;
const HELPER = 'bin/quillory-install-update';

let scratch;
let feed;
let certificates;
let baseArchive;
let release;
let user;
let bus;
let standIn;
let relay;

/** setpriv's arguments that run `argv` as `uid` and group `gid`, with no other groups. */
function asUser(uid, gid, argv) {
  return [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--', ...argv];
}

function runAs(uid, gid, argv) {
  return run('setpriv', asUser(uid, gid, argv));
}

/**
 * The pkexec stand-in's other end: takes each command it hands over, runs
 * a bundle's install helper under `scratch` as root (anything else is
 * refused), and answers with its output and exit code. `calls` lists them.
 */
function startPkexecRelay(spool) {
  const calls = [];
  let stopped = false;
  const serve = async (dir) => {
    const argv = (await fs.readFile(path.join(dir, 'argv.done'), 'utf8')).split('\0').slice(0, -1);
    calls.push(argv);
    const allowed = argv[0]?.startsWith(`${scratch}/`) && argv[0].endsWith(`/${HELPER}`);
    const { code, stdout } = allowed ? await runPrivileged(argv) : { code: 126, stdout: '' };
    await fs.writeFile(path.join(dir, 'stdout'), stdout ?? '');
    await fs.writeFile(path.join(dir, 'status.new'), String(code));
    await fs.rename(path.join(dir, 'status.new'), path.join(dir, 'status'));
  };
  const seen = new Set();
  const loop = (async () => {
    while (!stopped) {
      for (const name of await fs.readdir(spool)) {
        const dir = path.join(spool, name);
        if (seen.has(name) || !existsSync(path.join(dir, 'argv.done'))) continue;
        seen.add(name);
        await serve(dir);
      }
      await sleep(100);
    }
  })();
  return {
    calls,
    async stop() {
      stopped = true;
      await loop;
    },
  };
}

/** Writes the pkexec stand-in into a directory of its own; gives the directory. */
async function makeStandIn(spool) {
  const dir = await fs.mkdtemp(path.join(scratch, 'pkexec-'));
  await fs.chmod(dir, 0o755);
  const script = `#!/bin/sh
# pkexec for the tests: hands the command to the test, which runs it as root.
call=$(mktemp -d "${spool}/call-XXXXXX") || exit 127
printf '%s\\0' "$@" >"$call/argv" && mv "$call/argv" "$call/argv.done" || exit 127
while [ ! -e "$call/status" ]; do sleep 0.1; done
cat "$call/stdout"
exit "$(cat "$call/status")"
`;
  await fs.writeFile(path.join(dir, 'pkexec'), script, { mode: 0o755 });
  return dir;
}

/** Starts a D-Bus session daemon as the user; gives its address and process. */
async function startBus(home) {
  const daemon = ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'];
  const child = spawn('setpriv', asUser(user.uid, user.gid, daemon), {
    env: { PATH: process.env.PATH, HOME: home },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let printed = '';
  child.stdout.on('data', (chunk) => (printed += chunk));
  const address = await waitFor(() => printed.split('\n').length > 1 && printed.split('\n')[0], {
    timeoutMs: 20000,
    message: "the user's D-Bus session did not start",
  });
  return { address, child };
}

/**
 * Starts `bundle`'s program as the user, with its own directories, in a
 * mount namespace where /usr/bin/pkexec is the stand-in.
 */
async function launchAsUser(bundle, env = {}, { locksHidden = false } = {}) {
  const dirs = await makeDirs();
  await seedSettings(dirs, ONBOARDED);
  await run('chown', ['-R', `${user.uid}:${user.gid}`, dirs.root]);
  // With `locksHidden`, the kernel's list of locks cannot be read, as on a hardened /proc.
  let hideLocks = '';
  if (locksHidden) {
    const unreadable = path.join(dirs.root, 'unreadable-locks');
    await fs.writeFile(unreadable, '', { mode: 0o000 });
    hideLocks = `mount --bind ${JSON.stringify(unreadable)} /proc/locks && `;
  }
  const mountStandIn = `${hideLocks}mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin && shift && exec "$@"`;
  const program = ['setpriv', ...asUser(user.uid, user.gid, [path.join(bundle, 'bin/quillory')])];
  try {
    const q = await launch({
      binary: '/usr/bin/unshare',
      args: ['--mount', '--propagation', 'private', '--', '/bin/sh', '-c', mountStandIn, 'sh', standIn, ...program],
      dirs,
      env: {
        DBUS_SESSION_BUS_ADDRESS: bus.address,
        QY_TEST_UPDATER_CA: certificates.caFile,
        QY_TEST_UPDATER_DELAYS: NO_CYCLE,
        ...env,
      },
    });
    const stop = q.stop.bind(q);
    q.stop = async () => {
      await stop();
      await removeDirs(dirs);
    };
    return q;
  } catch (error) {
    await removeDirs(dirs);
    throw error;
  }
}

/** The user id a process runs as. */
async function uidOf(pid) {
  return Number(/^Uid:\s+(\d+)/m.exec(await fs.readFile(`/proc/${pid}/status`, 'utf8'))[1]);
}

/** Root's bundle of the base release, unpacked by root into a folder only root may change. */
async function rootBundle() {
  const bundle = await unpackRelease(scratch, baseArchive);
  await fs.chmod(path.dirname(bundle), 0o755);
  return bundle;
}

/** Asks for the offered update as the About tab does; gives the refusal, or 'answered'. */
function installAnswer(q, timeoutMs = 100_000) {
  return q.invoke('settings', 'install_available_update', {}, { timeoutMs }).then(
    () => 'answered',
    (error) => error.message,
  );
}

before(async () => {
  assertUpdateBuild(assert);
  const endpoint = builtEndpoint();
  assert.match(endpoint, /^https:\/\/127\.0\.0\.1:\d+\/latest\.json$/);
  scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-update-users-'));
  // The user reaches the bundles, the CA and the stand-in through it.
  await fs.chmod(scratch, 0o755);
  certificates = await makeCertificates(path.join(scratch, 'tls'));
  await fs.chmod(path.join(scratch, 'tls'), 0o755);
  await fs.chmod(certificates.caFile, 0o644);
  feed = await startReleaseFeed({ port: Number(new URL(endpoint).port), certificates });
  baseArchive = await packageRelease({ scratch, version: VERSION, out: path.join(scratch, 'base') });
  release = await packageRelease({ scratch, feedUrl: feed.url, version: NEW_VERSION, out: path.join(scratch, 'new'), key: keyFile, binary: nextBinary });
  feed.serveArchive(release.name, release.archive);

  await run('useradd', ['--no-create-home', '--user-group', '--shell', '/usr/sbin/nologin', USER]);
  user = { uid: Number((await run('id', ['-u', USER])).stdout), gid: Number((await run('id', ['-g', USER])).stdout) };
  const home = path.join(scratch, 'user-home');
  await fs.mkdir(home);
  await fs.chown(home, user.uid, user.gid);
  bus = await startBus(home);
  const spool = path.join(scratch, 'pkexec-calls');
  await fs.mkdir(spool, { mode: 0o700 });
  await fs.chown(spool, user.uid, user.gid);
  standIn = await makeStandIn(spool);
  relay = startPkexecRelay(spool);
});

after(async () => {
  await relay?.stop();
  bus?.child.kill('SIGTERM');
  if (user) await run('userdel', ['--force', USER]).catch(() => {});
  await feed?.close();
  if (scratch) await fs.rm(scratch, { recursive: true, force: true });
});

test("a dead install's lock and staging folder beside a root-owned bundle send the user's install to the administrator at once, who takes both over", { timeout: 240_000 }, async (t) => {
  // Whether a lock is held is not known where the kernel's list of locks
  // cannot be read: that is no reason to wait, as root's helper can tell.
  for (const locksHidden of [false, true]) {
    await t.test(locksHidden ? 'where /proc/locks cannot be read' : 'where /proc/locks can be read', (st) => deadLockGoesToTheAdministrator(st, locksHidden));
  }
});

async function deadLockGoesToTheAdministrator(t, locksHidden) {
  // The helper was killed at its exchange, as at shut-down: root's lock,
  // held by nobody, and its staging folder are left beside the bundle.
  const bundle = await rootBundle();
  const folder = path.dirname(bundle);
  const lock = path.join(folder, `.${path.basename(bundle)}.lock`);
  await fs.writeFile(lock, '', { mode: 0o600 });
  const staging = path.join(folder, `.${path.basename(bundle)}.update-k1LL3d`);
  await fs.mkdir(path.join(staging, 'bin'), { recursive: true });
  await fs.writeFile(path.join(staging, 'bin/quillory'), release.archive.subarray(0, 4096));
  feed.offer(release.manifest);
  const calls = relay.calls.length;

  const q = await launchAsUser(bundle, {}, { locksHidden });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  assert.equal(await uidOf(q.pid), user.uid);
  let answered;
  installAnswer(q).then((text) => (answered = text));
  // Half the 120 s an install waits for a live one: a correctness bound.
  await waitFor(() => relay.calls.length > calls || answered !== undefined, {
    timeoutMs: 60_000,
    message: 'the install never reached the administrator step',
  });
  const asked = relay.calls.slice(calls).map((argv) => [argv[0], argv[3]]);
  assert.deepEqual(asked, [[path.join(bundle, HELPER), NEW_VERSION]], `the install answered: ${answered}`);
  const pid = await restarted(q, bundle);
  t.after(() => endProcess(pid));
  assert.equal(await uidOf(pid), user.uid);
  assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`);
  // The helper swept the staging folder and gave its lock up.
  assert.deepEqual(await fs.readdir(folder), [path.basename(bundle)]);
  assert.deepEqual(updaterRecords(await q.logText()), [`info manual update ${NEW_VERSION} installed; restarting`]);
}

test("a release another install put in place during the user's download is restarted into, with no administrator prompt", { timeout: 240_000 }, async (t) => {
  const bundle = await rootBundle();
  // The archive stops after its first bytes until the other install is done.
  let downloaded;
  const otherInstallDone = new Promise((resolve) => (downloaded = resolve));
  t.after(downloaded);
  const entry = `linux-${os.machine()}-app`;
  const url = feed.serveArchive('slow.tar.gz', release.archive, 200, { stallAfter: 4096, resumeWhen: otherInstallDone });
  feed.offer({ ...release.manifest, platforms: { [entry]: { ...release.manifest.platforms[entry], url } } });
  const calls = relay.calls.length;

  const q = await launchAsUser(bundle);
  t.after(() => q.stop());
  await q.waitForPage('settings');
  let answered;
  const answer = installAnswer(q).then((text) => (answered = text));
  await waitFor(() => feed.requests.some((r) => r.path === '/archives/slow.tar.gz'), { message: 'the download never began' });
  // Another user's app, through the helper as root, installs the same release.
  assert.deepEqual(await runHelper({ scratch, bundle, version: NEW_VERSION, made: release }), { code: 0, stdout: '' });
  const installed = await snapshot(bundle);
  downloaded();

  await waitFor(() => !q.running || answered !== undefined, { timeoutMs: 60_000, message: 'the install never ended' });
  assert.deepEqual(relay.calls.slice(calls), [], `the administrator was asked (the install answered: ${answered})`);
  const pid = await restarted(q, bundle);
  t.after(() => endProcess(pid));
  await answer;
  assert.equal(await uidOf(pid), user.uid);
  assert.deepEqual(updaterRecords(await q.logText()), [`info manual update ${NEW_VERSION} already installed; restarting`]);
  assert.deepEqual(await snapshot(bundle), installed);
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
});

test("a bundle the user unpacked into a folder every user may write to is refused before any download, whatever another user left there", { timeout: 240_000 }, async (t) => {
  // A folder every user may write in, as /tmp: the user unpacked Quillory there.
  const shared = await fs.mkdtemp(path.join(scratch, 'shared-'));
  await fs.chmod(shared, 0o1777);
  const archive = path.join(scratch, 'base.tar.gz');
  await fs.writeFile(archive, baseArchive.archive, { mode: 0o644 });
  await runAs(user.uid, user.gid, ['tar', '-xzf', archive, '-C', shared]);
  const [name] = await fs.readdir(shared);
  const bundle = path.join(shared, name);
  const lock = path.join(shared, `.${name}.lock`);
  feed.offer(release.manifest);
  const q = await launchAsUser(bundle);
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const before = await snapshot(bundle);
  const calls = relay.calls.length;
  const downloads = () => feed.requests.filter((r) => r.path.startsWith('/archives/')).length;
  const downloaded = downloads();
  const refusal = `${shared} can be written by every user, so other users could stop or steer the updates of ${bundle}, whose lock and new files go there; move Quillory to a folder that only ${USER} may change, or have it unpacked as root into one that root alone may change, as /opt; nothing was changed`;

  // Another user's lock would have stopped every update for good; the
  // folder is refused whether anything lies there or not.
  const cases = [
    ['with nothing beside it', undefined],
    ['with a lock planted by another user with umask 077', NOBODY],
    ['with a lock left by root', 0],
  ];
  const refusals = [];
  for (const [what, uid] of cases) {
    if (uid !== undefined) await runAs(uid, uid, ['sh', '-c', 'umask 077 && : >"$0"', lock]);
    refusals.push(`warning manual update failed: ${refusal}`);
    // Half the 120 s an install waits for a live one: a correctness bound.
    assert.equal(await installAnswer(q, 60_000), refusal, what);
    assert.ok(q.running, what);
    assert.deepEqual(await snapshot(bundle), before, what);
    const expected = uid === undefined ? [name] : [`.${name}.lock`, name].sort();
    assert.deepEqual((await fs.readdir(shared)).sort(), expected, what);
    await fs.rm(lock, { force: true });
  }
  assert.equal(downloads(), downloaded, 'an archive was downloaded');
  assert.deepEqual(relay.calls.slice(calls), []);
  assert.deepEqual(updaterRecords(await q.logText()), refusals);
});
