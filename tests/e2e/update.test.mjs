// Updates in the real program: a bundle made by scripts/package is installed
// in a scratch directory and started from there. The test build's second
// executable, quillory-update, carries the local release feed's endpoint and
// a throwaway Minisign key (scripts/build test makes both); the feed serves
// over HTTPS from 127.0.0.1 with a CA made for this run. The About tab finds
// and installs a newer release, the background cycle installs one only while
// nothing is on screen, a release another install already put in place is
// only restarted into, hostile feeds change nothing, the transport refuses
// foreign certificates, any step down from https, a stalled and an oversized
// archive, and a build without key and endpoint says so and never asks.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { makeCertificates, startReleaseFeed } from '../fixtures/release/server.mjs';
import { sendJson, startFixtureServer } from '../fixtures/server.mjs';
import { clickElement, fetchCommand } from './lib/pages.mjs';
import {
  NEVER_RESOLVES,
  ONBOARDED,
  VERSION,
  launch,
  makeDirs,
  neverResolvesEnv,
  removeDirs,
  repoRoot,
  waitFor,
  within,
} from './lib/quillory.mjs';
import {
  NEW_VERSION,
  NOTES,
  NO_CYCLE,
  assertUpdateBuild,
  builtEndpoint,
  endProcess,
  keyFile,
  markerVersion,
  nextBinary,
  packageRelease as packageWith,
  restarted,
  run,
  runHelper as runHelperWith,
  snapshot,
  unpackRelease,
  updateBinary,
  updateHelper,
  updaterRecords,
} from './lib/updates.mjs';

const SHOWN_DATE = '2025-07-24 9:30:00.0 +00:00:00';
const OWN_FOLDER_ADVICE =
  'an update replaces the whole folder, so keep Quillory in a folder of its own (unpack the release into a new, empty folder); nothing was changed';

let scratch;
let feed;
let certificates;
let baseArchive;
let release;

/** Makes a release of `binary` (quillory-update) with scripts/package; signs it when given a key. */
function packageRelease(version, out, key, binary = updateBinary) {
  return packageWith({ scratch, feedUrl: feed.url, version, out, key, binary });
}

/** Unpacks the base release into a directory of its own; gives the bundle's path. */
function installBundle() {
  return unpackRelease(scratch, baseArchive);
}

async function launchBundle(bundle, env = {}, dirs = undefined) {
  return launch({
    binary: path.join(bundle, 'bin/quillory'),
    settings: ONBOARDED,
    dirs,
    env: { QY_TEST_UPDATER_CA: certificates.caFile, QY_TEST_UPDATER_DELAYS: NO_CYCLE, ...env },
  });
}

/** Runs a bundle's install helper as pkexec would: as root, with a bare environment. */
function runHelper(bundle, version, env = {}, made = release) {
  return runHelperWith({ scratch, bundle, version, made, env });
}

/** Signs `archive` with the feed's key and `comment` as its trusted comment, as scripts/package does. */
async function signWith(archive, comment) {
  const dir = await fs.mkdtemp(path.join(scratch, 'signed-'));
  const file = path.join(dir, 'release.tar.gz');
  await fs.writeFile(file, archive);
  await run('minisign', ['-S', '-s', keyFile, '-m', file, '-x', `${file}.minisig`, '-t', comment]);
  return { archive, signature: (await fs.readFile(`${file}.minisig`)).toString('base64') };
}

/** A release (the new one by default) with its bundle changed by `change(bundleDir)`, packed and signed again as scripts/package packs and signs. */
async function repackRelease(change, made = release, version = NEW_VERSION) {
  const dir = await fs.mkdtemp(path.join(scratch, 'repack-'));
  await fs.writeFile(path.join(dir, 'in.tar.gz'), made.archive);
  await run('tar', ['-xzf', path.join(dir, 'in.tar.gz'), '-C', dir]);
  await fs.rm(path.join(dir, 'in.tar.gz'));
  const top = made.name.replace(/\.tar\.gz$/, '');
  await change(path.join(dir, top));
  const out = path.join(dir, made.name);
  await run('tar', ['-C', dir, '--sort=name', '--owner=0', '--group=0', '--numeric-owner', '-czf', out, top]);
  return { name: made.name, ...(await signWith(await fs.readFile(out), `quillory ${version} ${made.name}`)) };
}

/** Rewrites the version line of a bundle's marker, as a release was labelled before releases named what their program runs. */
async function relabelMarker(bundle, version) {
  const marker = path.join(bundle, '.quillory-bundle');
  const lines = (await fs.readFile(marker, 'utf8')).split('\n');
  lines[0] = `com.quillory.app ${version}`;
  await fs.writeFile(marker, lines.join('\n'));
}

/** The new release, signed, with bin/quillory as a build from before programs said their version: without its version section. */
async function releaseStatingNoVersion() {
  return repackRelease((bundle) => run('objcopy', ['--remove-section=.quillory.version', path.join(bundle, 'bin/quillory')]));
}

const NO_VERSION_REFUSAL = `the archive's bin/quillory says no version, so it was built before the one installing it, although its .quillory-bundle names version ${NEW_VERSION}: a release must run the version it names; nothing was changed`;

// The other processor of the two the refusals are written for, by its
// machine name, its ELF e_machine and the name the refusal gives it.
const MACHINES = { x86_64: { machine: 62, shown: 'x86-64' }, aarch64: { machine: 183, shown: 'AArch64' } };
const OTHER_MACHINE = os.machine() === 'aarch64' ? 'x86_64' : 'aarch64';

/** The new release, signed, with bin/quillory's ELF header saying it is for the other processor. */
async function releaseForOtherProcessor() {
  return repackRelease(async (bundle) => {
    const file = path.join(bundle, 'bin/quillory');
    const program = await fs.readFile(file);
    program.writeUInt16LE(MACHINES[OTHER_MACHINE].machine, 18);
    await fs.writeFile(file, program);
  });
}

const OTHER_PROCESSOR_REFUSAL = `the archive's bin/quillory is built for ${MACHINES[OTHER_MACHINE].shown} (64-bit), but this computer runs ${MACHINES[os.machine()]?.shown} (64-bit); nothing was changed`;

before(async () => {
  assertUpdateBuild(assert);
  const endpoint = builtEndpoint();
  assert.match(endpoint, /^https:\/\/127\.0\.0\.1:\d+\/latest\.json$/);
  scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'qy-update-'));
  certificates = await makeCertificates(path.join(scratch, 'tls'));
  feed = await startReleaseFeed({ port: Number(new URL(endpoint).port), certificates });
  baseArchive = await packageRelease(VERSION, path.join(scratch, 'base'));
  release = await packageRelease(NEW_VERSION, path.join(scratch, 'new'), keyFile, nextBinary);
  feed.serveArchive(release.name, release.archive);
});

after(async () => {
  await feed?.close();
  if (scratch) await fs.rm(scratch, { recursive: true, force: true });
});

test('the About tab finds a newer release, installs it and restarts from the new bundle', { timeout: 180_000 }, async (t) => {
  const bundle = await installBundle();
  // What an install stopped by a crash left beside the bundle goes at start-up.
  const leftovers = ['update-a1B2c3', 'backup-Zz9yX8'].map((kind) => path.join(path.dirname(bundle), `.${path.basename(bundle)}.${kind}`));
  for (const dir of leftovers) await fs.mkdir(path.join(dir, 'bin'), { recursive: true });
  // And the hand-over of a privileged install ended during its prompt.
  const temp = await fs.mkdtemp(path.join(scratch, 'tmp-'));
  const handover = path.join(temp, 'quillory-handover-a1B2c3');
  await fs.mkdir(handover);
  await fs.writeFile(path.join(handover, 'release.tar.gz'), release.archive);
  feed.offer(release.manifest);
  const q = await launchBundle(bundle, { TMPDIR: temp });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
  assert.equal(existsSync(handover), false);
  const records = updaterRecords(await q.logText());
  for (const dir of [...leftovers, handover]) assert.ok(records.includes(`info removed ${dir}, left by an interrupted update`), records.join('\n'));

  await q.invoke('settings', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], {
    message: 'Settings did not open',
  });
  const tab = '[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.includes("About"))';
  await waitFor(() => q.evalIn('settings', `!!${tab}`), { message: 'the Settings tabs did not show' });
  await clickElement(q, 'settings', xid, tab);
  const button = (label) => `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(label)})`;
  await waitFor(() => q.evalIn('settings', `!!${button('Check for Updates')}`), { message: 'the About tab did not open' });
  await clickElement(q, 'settings', xid, button('Check for Updates'));

  const offer = 'document.querySelector("[data-slot=update-available]")?.innerText ?? null';
  const shown = await waitFor(() => q.evalIn('settings', offer), { timeoutMs: 30000, message: 'no update was offered' });
  assert.match(shown, new RegExp(`Version ${NEW_VERSION.replaceAll('.', '\\.')} is available`));
  assert.match(shown, /Faster captures\.\s+A calmer popup\./);
  // The page's own call as it travels: keys in their order, the date in its text form.
  const answer = await fetchCommand(q, 'settings', 'check_for_updates');
  assert.equal(answer.status, 200);
  assert.equal(
    answer.body,
    JSON.stringify({ status: 'available', currentVersion: VERSION, version: NEW_VERSION, notes: NOTES, date: SHOWN_DATE }),
  );

  const before = await snapshot(bundle);
  await clickElement(q, 'settings', xid, button('Update and Restart'));
  const pid = await restarted(q, bundle);
  t.after(() => endProcess(pid));

  assert.notEqual(pid, q.pid);
  assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`);
  assert.notDeepEqual(await snapshot(bundle), before);
  // Only the bundle is left beside it: both temporary directories are gone.
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
  assert.ok(updaterRecords(await q.logText()).includes(`info manual update ${NEW_VERSION} installed; restarting`));
});

test('the background cycle waits while Settings is open and installs once nothing is on screen', { timeout: 180_000 }, async (t) => {
  const bundle = await installBundle();
  feed.offer(release.manifest);
  const requestsBefore = feed.manifestRequests().length;
  // First check 4 s after start, then an idle test every 0.5 s.
  const q = await launchBundle(bundle, { QY_TEST_UPDATER_DELAYS: '4000 500 3600000' });
  t.after(() => q.stop());
  await q.invoke('settings', 'open_settings', {});
  await waitFor(async () => (await q.settingsWindows()).length > 0, {
    message: 'Settings did not open',
  });
  const before = await snapshot(bundle);

  await waitFor(() => feed.manifestRequests().length > requestsBefore, {
    timeoutMs: 20000,
    message: 'the cycle never checked',
  });
  // A few idle tests go by with Settings on screen: nothing is installed.
  await sleep(2500);
  assert.ok(q.running);
  assert.equal(feed.manifestRequests().length, requestsBefore + 1);
  assert.deepEqual(updaterRecords(await q.logText()), []);
  assert.deepEqual(await snapshot(bundle), before);

  await q.invoke('settings', 'hide_settings', {});
  const pid = await restarted(q, bundle);
  t.after(() => endProcess(pid));
  assert.equal(feed.manifestRequests().length, requestsBefore + 2);
  assert.deepEqual(updaterRecords(await q.logText()), [
    `info automatic update available: ${NEW_VERSION}`,
    `info automatic update ${NEW_VERSION} installed; restarting`,
  ]);
  assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`);
});

test('a release another install already put in the bundle is neither downloaded nor asked for again: About says so, and the cycle restarts into it once idle', { timeout: 180_000 }, async (t) => {
  // On a shared computer another user's app installs the release into the
  // root-owned bundle (through the helper) while this app still runs the old one.
  const bundle = await installBundle();
  feed.offer(release.manifest);
  const requestsBefore = feed.manifestRequests().length;
  const q = await launchBundle(bundle, { QY_TEST_UPDATER_DELAYS: '4000 500 3600000' });
  t.after(() => q.stop());
  await q.invoke('settings', 'open_settings', {});
  await waitFor(async () => (await q.settingsWindows()).length > 0, { message: 'Settings did not open' });
  assert.deepEqual(await runHelper(bundle, NEW_VERSION), { code: 0, stdout: '' });
  const archiveRequests = () => feed.requests.filter((r) => r.path.startsWith('/archives/')).length;
  const downloads = archiveRequests();

  const answer = await fetchCommand(q, 'settings', 'check_for_updates');
  assert.deepEqual(answer, {
    status: 200,
    body: JSON.stringify({ status: 'installed', currentVersion: VERSION, version: NEW_VERSION }),
  });
  // The cycle's first check and a few idle tests go by with Settings on screen.
  await waitFor(() => feed.manifestRequests().length >= requestsBefore + 2, {
    timeoutMs: 20000,
    message: 'the cycle never checked',
  });
  await sleep(1500);
  assert.ok(q.running);

  const installed = await snapshot(bundle);
  await q.invoke('settings', 'hide_settings', {});
  const pid = await restarted(q, bundle);
  t.after(() => endProcess(pid));
  assert.equal(archiveRequests(), downloads);
  assert.deepEqual(updaterRecords(await q.logText()), [`info automatic update ${NEW_VERSION} already installed; restarting`]);
  assert.deepEqual(await snapshot(bundle), installed);
});

test('a release names the version its program runs: the packer refuses another, and the new release runs its own', { timeout: 60_000 }, async () => {
  const stage = await fs.mkdtemp(path.join(scratch, 'stage-'));
  await fs.symlink(updateBinary, path.join(stage, 'quillory'));
  await fs.symlink(updateHelper, path.join(stage, 'quillory-install-update'));
  const refused = await run(path.join(repoRoot, 'scripts/package'), ['--build-dir', stage, '--out', path.join(scratch, 'refused'), '--version', NEW_VERSION]).then(
    () => 'packed',
    (error) => error.stderr,
  );
  assert.match(refused, new RegExp(`is version ${VERSION.replaceAll('.', '\\.')}, not ${NEW_VERSION.replaceAll('.', '\\.')}`));
  assert.match(refused, new RegExp(`QUILLORY_VERSION=${NEW_VERSION.replaceAll('.', '\\.')} scripts/build app`));
  assert.equal(existsSync(path.join(scratch, 'refused')), false);
  // What the feed offers says the version its marker names.
  const dir = await fs.mkdtemp(path.join(scratch, 'unpacked-'));
  await fs.writeFile(path.join(dir, 'release.tar.gz'), release.archive);
  await run('tar', ['-xzf', path.join(dir, 'release.tar.gz'), '-C', dir]);
  const top = path.join(dir, release.name.replace(/\.tar\.gz$/, ''));
  const { stdout } = await run('readelf', ['--string-dump=.quillory.version', path.join(top, 'bin/quillory')]);
  assert.match(stdout, new RegExp(`\\]\\s+${NEW_VERSION.replaceAll('.', '\\.')}\\s*$`, 'm'));
  assert.equal(await markerVersion(top), `com.quillory.app ${NEW_VERSION}`);
});

test('a bundle labelled newer than the program it runs is not taken for that release: About offers it, and the cycle installs it and restarts into a program that runs it', { timeout: 240_000 }, async (t) => {
  // As a release packed under another version's label was unpacked (the
  // marker says the offered version, the program is the running one), or,
  // once the app runs, a build from before programs said their version was
  // put under it (such a build of this code would not even start).
  const shapes = [
    ['the running program under a newer label', async () => {}],
    [
      'a program that says no version under a newer label',
      async (bundle) => {
        // Beside the running program, then in its place, as an installer would.
        const program = path.join(bundle, 'bin/quillory');
        await run('objcopy', ['--remove-section=.quillory.version', program, `${program}.old`]);
        await fs.rename(`${program}.old`, program);
      },
    ],
  ];
  for (const [name, arrange] of shapes) {
    const bundle = await installBundle();
    await relabelMarker(bundle, NEW_VERSION);
    feed.offer(release.manifest);
    // The cycle's first check comes once About has asked.
    const q = await launchBundle(bundle, { QY_TEST_UPDATER_DELAYS: '8000 300 3600000' });
    t.after(() => q.stop());
    await q.waitForPage('settings');
    await arrange(bundle);
    const answer = await q.invoke('settings', 'check_for_updates', {}, { timeoutMs: 60000 });
    assert.deepEqual(answer, { status: 'available', currentVersion: VERSION, version: NEW_VERSION, notes: NOTES, date: SHOWN_DATE }, name);

    const pid = await restarted(q, bundle);
    t.after(() => endProcess(pid));
    assert.deepEqual(
      updaterRecords(await q.logText()),
      [`info automatic update available: ${NEW_VERSION}`, `info automatic update ${NEW_VERSION} installed; restarting`],
      name,
    );
    assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`, name);
    const { stdout } = await run('readelf', ['--string-dump=.quillory.version', path.join(bundle, 'bin/quillory')]);
    assert.match(stdout, new RegExp(`\\]\\s+${NEW_VERSION.replaceAll('.', '\\.')}\\s*$`, 'm'), name);
    await endProcess(pid);
  }
});

test('a release whose program says no version is never installed: About shows why under its text, the log says it, and the helper refuses it too', { timeout: 180_000 }, async (t) => {
  const bundle = await installBundle();
  const made = await releaseStatingNoVersion();
  feed.offer({
    ...release.manifest,
    platforms: { [`linux-${os.machine()}-app`]: { url: feed.serveArchive('no-version.tar.gz', made.archive), signature: made.signature } },
  });
  const q = await launchBundle(bundle);
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const before = await snapshot(bundle);

  await q.invoke('settings', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });
  const tab = '[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.includes("About"))';
  await waitFor(() => q.evalIn('settings', `!!${tab}`), { message: 'the Settings tabs did not show' });
  await clickElement(q, 'settings', xid, tab);
  const button = (label) => `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === ${JSON.stringify(label)})`;
  await waitFor(() => q.evalIn('settings', `!!${button('Check for Updates')}`), { message: 'the About tab did not open' });
  await clickElement(q, 'settings', xid, button('Check for Updates'));
  await waitFor(() => q.evalIn('settings', `!!${button('Update and Restart')}`), { timeoutMs: 30000, message: 'no update was offered' });
  await clickElement(q, 'settings', xid, button('Update and Restart'));
  const alert = '[...(document.querySelector("[role=alert]")?.querySelectorAll("p") ?? [])].map((p) => p.innerText)';
  const shown = await waitFor(async () => {
    const lines = await q.evalIn('settings', alert);
    return lines.length > 0 ? lines : null;
  }, { timeoutMs: 60000, message: 'the failed install was not shown' });
  assert.deepEqual(shown, ['Couldn’t install the update. Try checking again.', NO_VERSION_REFUSAL]);
  assert.ok(q.running);
  assert.deepEqual(updaterRecords(await q.logText()), [`warning manual update failed: ${NO_VERSION_REFUSAL}`]);
  assert.deepEqual(await snapshot(bundle), before);
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);

  // The helper, as pkexec runs it for a bundle root owns, refuses it the same way.
  assert.deepEqual(await runHelper(bundle, NEW_VERSION, {}, made), { code: 1, stdout: `${NO_VERSION_REFUSAL}\n` });
  assert.deepEqual(await snapshot(bundle), before);
});

test('hostile feeds leave the installed bundle as it was', { timeout: 180_000 }, async (t) => {
  const bundle = await installBundle();
  const q = await launchBundle(bundle);
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const before = await snapshot(bundle);
  const install = () => q.invoke('settings', 'install_available_update', {}, { timeoutMs: 60000 }).then(
    () => 'answered',
    (error) => error.message,
  );
  const withEntry = (url, signature) => ({
    ...release.manifest,
    platforms: { [`linux-${os.machine()}-app`]: { url, signature } },
  });
  const signature = release.manifest.platforms[`linux-${os.machine()}-app`].signature;

  const otherKey = path.join(scratch, 'other.key');
  await run('minisign', ['-G', '-W', '-p', path.join(scratch, 'other.pub'), '-s', otherKey]);
  const foreign = await packageRelease(NEW_VERSION, path.join(scratch, 'foreign'), otherKey, nextBinary);
  // Signed with the right key, but not what the manifest says: the
  // manifest's version is not signed, the archive's bundle marker is. No
  // build of 0.1.3 is at hand: the current one's marker says it.
  const current = await packageRelease(VERSION, path.join(scratch, 'current'), keyFile);
  const older = await repackRelease((dir) => relabelMarker(dir, '0.1.3'), current, '0.1.3');
  // The current build labelled as the new version, as the packer once allowed.
  const relabelled = await repackRelease((dir) => relabelMarker(dir, NEW_VERSION), current);
  const signatureOf = (made) => made.signature ?? made.manifest.platforms[`linux-${os.machine()}-app`].signature;
  const offeredAs = (made, version) => ({
    ...withEntry(feed.serveArchive(made.name, made.archive), signatureOf(made)),
    version,
  });
  const flipped = Buffer.from(release.archive);
  flipped[flipped.length >> 1] ^= 0x01;
  // Signed with the right key, but for another processor: the signed
  // comment names another platform, or bin/quillory is built for one.
  const otherName = `quillory-${NEW_VERSION}-linux-${OTHER_MACHINE}.tar.gz`;
  const otherPlatform = await signWith(release.archive, `quillory ${NEW_VERSION} ${otherName}`);
  const otherProcessor = await releaseForOtherProcessor();
  const noVersion = await releaseStatingNoVersion();

  const cases = [
    ['a 500 manifest', () => feed.answer(500, 'oops'), 'Could not fetch a valid release JSON from the remote'],
    [
      'a 404 archive',
      () => feed.offer(withEntry(feed.serveArchive('missing.tar.gz', Buffer.alloc(0), 404), signature)),
      '`Download request failed with status: 404 Not Found`',
    ],
    [
      'a signature from another key',
      () => feed.offer(withEntry(feed.serveArchive('foreign.tar.gz', foreign.archive), foreign.manifest.platforms[`linux-${os.machine()}-app`].signature)),
      'The signature was created with a different key than the one provided',
    ],
    [
      'a flipped byte',
      () => feed.offer(withEntry(feed.serveArchive('flipped.tar.gz', flipped), signature)),
      'The signature verification failed',
    ],
    [
      'an older signed archive offered under a newer number',
      () => feed.offer(offeredAs(older, '99.0.0')),
      'the archive holds version 0.1.3 where version 99.0.0 was offered',
    ],
    [
      'the current archive offered again',
      () => feed.offer(offeredAs(current, NEW_VERSION)),
      `the archive holds version ${VERSION} where version ${NEW_VERSION} was offered`,
    ],
    [
      'the current build labelled as the new version',
      () => feed.offer(offeredAs(relabelled, NEW_VERSION)),
      `the archive's bin/quillory is version ${VERSION}, but its .quillory-bundle names version ${NEW_VERSION}: a release must run the version it names; nothing was changed`,
    ],
    [
      "a release signed for another platform under this one's entry",
      () => feed.offer(withEntry(feed.serveArchive(otherName, otherPlatform.archive), otherPlatform.signature)),
      `the signed archive ${otherName} is for linux-${OTHER_MACHINE}, not for linux-${os.machine()}-app; nothing was changed`,
    ],
    [
      'a release whose bin/quillory is built for another processor',
      () => feed.offer(withEntry(feed.serveArchive('other-processor.tar.gz', otherProcessor.archive), otherProcessor.signature)),
      OTHER_PROCESSOR_REFUSAL,
    ],
    [
      'a release whose program says no version, as the packer once made of any build',
      () => feed.offer(withEntry(feed.serveArchive('no-version.tar.gz', noVersion.archive), noVersion.signature)),
      NO_VERSION_REFUSAL,
    ],
  ];
  for (const [name, arrange, text] of cases) {
    arrange();
    assert.equal(await install(), text, name);
    assert.ok(q.running, name);
    assert.deepEqual(await snapshot(bundle), before, name);
    assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)], name);
  }
  feed.answer(204);
  assert.deepEqual(await q.invoke('settings', 'check_for_updates'), { status: 'upToDate', currentVersion: VERSION });
  assert.equal(await install(), 'the update is no longer available; check again');
  // Every refusal is in the log too, with its reason.
  const refusals = [...cases.map(([, , text]) => text), 'the update is no longer available; check again'];
  assert.deepEqual(
    updaterRecords(await q.logText()),
    refusals.map((text) => `warning manual update failed: ${text}`),
  );
});

test('the transport refuses foreign certificates, a step down to http, a stalled or oversized archive', { timeout: 180_000 }, async (t) => {
  const bundle = await installBundle();
  // A plain-http copy of the feed: nothing may ever reach it.
  const plain = await startFixtureServer({
    'GET /latest.json': (_request, res) => sendJson(res, 200, release.manifest),
    [`GET /archives/${release.name}`]: (_request, res) => res.end(release.archive),
  });
  t.after(() => plain.close());
  // Short enough to see a stall quickly; the cap sits just above the real archive.
  const cap = release.archive.length + 1024;
  const q = await launchBundle(bundle, { QY_TEST_UPDATER_LIMITS: `2 ${cap}` });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const before = await snapshot(bundle);
  const outcome = (command) =>
    q.invoke('settings', command, {}, { timeoutMs: 60000 }).then(
      (answer) => answer,
      (error) => error.message,
    );
  const endpoint = `${feed.url}/latest.json`;
  const entry = `linux-${os.machine()}-app`;
  const withArchive = (url) => ({ ...release.manifest, platforms: { [entry]: { ...release.manifest.platforms[entry], url } } });

  const cases = [
    [
      'a certificate from another CA',
      () => (feed.offer(release.manifest), feed.useCertificate(certificates.otherCa)),
      'check_for_updates',
      `error sending request for url (${endpoint})`,
    ],
    [
      'a certificate for another host name',
      () => (feed.offer(release.manifest), feed.useCertificate(certificates.otherHost)),
      'check_for_updates',
      `error sending request for url (${endpoint})`,
    ],
    [
      'a manifest redirected to http',
      () => (feed.useCertificate(certificates), feed.redirect(`${plain.url}/latest.json`)),
      'check_for_updates',
      `error following redirect for url (${plain.url}/latest.json)`,
    ],
    ['a manifest that breaks off', () => feed.breakOff(), 'check_for_updates', `error decoding response body for url (${endpoint})`],
    [
      'an archive redirected to http',
      () =>
        feed.offer(
          withArchive(feed.serveArchive('downgraded.tar.gz', null, 200, { location: `${plain.url}/archives/${release.name}` })),
        ),
      'install_available_update',
      `error following redirect for url (${plain.url}/archives/${release.name})`,
    ],
    [
      'an archive that stalls',
      () => feed.offer(withArchive(feed.serveArchive('stalled.tar.gz', release.archive, 200, { stallAfter: 4096 }))),
      'install_available_update',
      `the download from url (${feed.url}/archives/stalled.tar.gz) stalled: less than 1 KiB/s for 2 s`,
    ],
    [
      'an archive over the cap',
      () => feed.offer(withArchive(feed.serveArchive('huge.tar.gz', Buffer.alloc(0), 200, { claimedLength: cap + 1 }))),
      'install_available_update',
      `the archive at url (${feed.url}/archives/huge.tar.gz) is larger than ${cap} bytes and was refused`,
    ],
  ];
  for (const [name, arrange, command, text] of cases) {
    const manifestRequests = feed.manifestRequests().length;
    arrange();
    assert.equal(await outcome(command), text, name);
    if (name.includes('certificate')) assert.equal(feed.manifestRequests().length, manifestRequests, `${name}: no request got through`);
    assert.ok(q.running, name);
    assert.deepEqual(await snapshot(bundle), before, name);
    assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)], name);
  }
  assert.deepEqual(plain.requests, []);
  // Every failure gave the lock back: a check still answers.
  feed.offer(release.manifest);
  assert.equal((await q.invoke('settings', 'check_for_updates')).status, 'available');
});

/** Every entry of `dir` (itself included) with its owner, group and mode. */
async function owners(dir) {
  const entries = { '.': await fs.lstat(dir) };
  for (const entry of await fs.readdir(dir, { recursive: true })) entries[entry] = await fs.lstat(path.join(dir, entry));
  return Object.fromEntries(Object.entries(entries).map(([name, stat]) => [name, { uid: stat.uid, gid: stat.gid, mode: stat.mode }]));
}

test('the install helper, run as pkexec runs it, leaves a bundle owned by root and writable by root alone', { timeout: 60_000 }, async () => {
  // Unpacked by root, as the README says for every user of the computer.
  const bundle = await installBundle();
  assert.deepEqual(await runHelper(bundle, NEW_VERSION), { code: 0, stdout: '' });
  assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`);
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
  const installed = await owners(bundle);
  assert.ok(Object.keys(installed).length >= 8, Object.keys(installed).join(' '));
  for (const [name, { uid, gid, mode }] of Object.entries(installed)) {
    assert.deepEqual({ name, uid, gid }, { name, uid: 0, gid: 0 });
    if ((mode & 0o170000) !== 0o120000) assert.equal(mode & 0o7022, 0, `${name} has mode ${mode.toString(8)}`);
  }
  assert.equal(installed['.'].mode & 0o7777, 0o755);

  // The same release again is refused, with its reason, and nothing changes.
  const before = await snapshot(bundle);
  assert.deepEqual(await runHelper(bundle, NEW_VERSION), {
    code: 1,
    stdout: `the archive's version ${NEW_VERSION} is not newer than the running version ${NEW_VERSION}\n`,
  });
  assert.deepEqual(await snapshot(bundle), before);
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
});

test('the install helper refuses a release for another processor, and two runs at once install once', { timeout: 60_000 }, async () => {
  const bundle = await installBundle();
  const before = await snapshot(bundle);
  assert.deepEqual(await runHelper(bundle, NEW_VERSION, {}, await releaseForOtherProcessor()), {
    code: 1,
    stdout: `${OTHER_PROCESSOR_REFUSAL}\n`,
  });
  assert.deepEqual(await snapshot(bundle), before);
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);

  // Two runs at once: the second waits for the first, then finds the
  // release installed; neither takes the other's new bundle away.
  const outcomes = await Promise.all([runHelper(bundle, NEW_VERSION), runHelper(bundle, NEW_VERSION)]);
  outcomes.sort((a, b) => a.code - b.code);
  assert.deepEqual(outcomes, [
    { code: 0, stdout: '' },
    { code: 1, stdout: `the archive's version ${NEW_VERSION} is not newer than the running version ${NEW_VERSION}\n` },
  ]);
  assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`);
  assert.ok(existsSync(path.join(bundle, 'bin/quillory')));
  assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)]);
});

test('the install helper stopped at any step of its two renames, where the file system cannot exchange, leaves the old or the new bundle whole', { timeout: 120_000 }, async () => {
  // Preloaded, the shim answers EINVAL to an exchange, as NFS, CIFS and FUSE
  // do, and kills the helper at one point of the two renames that follow.
  const shim = path.join(path.dirname(updateBinary), 'libno_exchange.so');
  assert.ok(existsSync(shim), `${shim} is missing: scripts/build test makes it`);
  const steps = [
    ['before the bundle is moved aside', '1', 'old'],
    ['between the two renames', '1+', 'aside'],
    ['once the new bundle is in place', '2+', 'new'],
  ];
  for (const [when, at, left] of steps) {
    const bundle = await installBundle();
    const folder = path.dirname(bundle);
    const name = path.basename(bundle);
    const before = await snapshot(bundle);
    const killed = await runHelper(bundle, NEW_VERSION, { LD_PRELOAD: shim, QY_TEST_KILL_AT_RENAME: at });
    assert.equal(killed.code, null, `${when}: the helper was not killed (${killed.stdout})`);
    const [backup] = (await fs.readdir(folder)).filter((entry) => entry.startsWith(`.${name}.backup-`));
    assert.ok(backup, `${when}: no backup`);
    if (left === 'aside') {
      // Nothing at the bundle path: the previous bundle waits whole in its
      // backup, and the README's way out puts it back.
      assert.ok(!existsSync(bundle), when);
      assert.deepEqual(await snapshot(path.join(folder, backup, name)), before, when);
      await fs.rename(path.join(folder, backup, name), bundle);
    }
    assert.equal(await markerVersion(bundle), `com.quillory.app ${left === 'new' ? NEW_VERSION : VERSION}`, when);
    if (left !== 'new') assert.deepEqual(await snapshot(bundle), before, when);

    // The next run sweeps what the stopped one left and finishes the update.
    const next = await runHelper(bundle, NEW_VERSION);
    const expected = left === 'new' ? { code: 1, stdout: `the archive's version ${NEW_VERSION} is not newer than the running version ${NEW_VERSION}\n` } : { code: 0, stdout: '' };
    assert.deepEqual(next, expected, when);
    assert.equal(await markerVersion(bundle), `com.quillory.app ${NEW_VERSION}`, when);
    assert.deepEqual(await fs.readdir(folder), [name], when);
  }
});

test('the install helper refuses a bundle that anyone but root could have changed', { timeout: 60_000 }, async () => {
  // Unpacked as a user and moved with sudo afterwards: the folder is still
  // the user's, who could have replaced the helper, its libraries or the marker.
  const nobody = 65534;
  const shapes = [
    ['a folder unpacked as a user and moved with sudo', (bundle) => run('chown', ['-R', `${nobody}:${nobody}`, bundle]), (bundle) => bundle],
    ['lib/ of the user', (bundle) => run('chown', [`${nobody}:${nobody}`, path.join(bundle, 'lib')]), (bundle) => path.join(bundle, 'lib')],
    ['a marker others may write', (bundle) => fs.chmod(path.join(bundle, '.quillory-bundle'), 0o666), (bundle) => path.join(bundle, '.quillory-bundle')],
  ];
  for (const [name, arrange, culprit] of shapes) {
    const bundle = await installBundle();
    await arrange(bundle);
    const before = await snapshot(bundle);
    const { code, stdout } = await runHelper(bundle, NEW_VERSION);
    assert.equal(code, 1, name);
    const why = name.includes('others') ? 'can be changed by users other than root' : 'is not owned by root';
    assert.equal(
      stdout,
      `${culprit(bundle)} ${why}, so Quillory asks for no administrator rights to update ${bundle}: make the folder owned by root and writable by root alone (sudo chown -R root:root ${bundle} && sudo chmod -R go-w ${bundle}), or move Quillory to a folder you own; nothing was changed\n`,
      name,
    );
    assert.deepEqual(await snapshot(bundle), before, name);
    assert.deepEqual(await fs.readdir(path.dirname(bundle)), [path.basename(bundle)], name);
  }
});

test('an update never replaces a folder that holds more than Quillory', { timeout: 180_000 }, async (t) => {
  const archive = path.join(scratch, 'base.tar.gz');
  await fs.writeFile(archive, baseArchive.archive);
  // What a user has in a prefix before unpacking Quillory into it with --strip-components.
  const others = {
    'bin/othertool': '#!/bin/sh\necho other\n',
    'lib/python3/site.py': 'import os\n',
    'share/keyrings/login.keyring': 'secret',
  };
  // Another program's file deep in share/, where Quillory's own files live too.
  const deep = { 'share/applications/other.desktop': '[Desktop Entry]\nName=Other\n' };
  const shapes = [
    ['a prefix of other programs', others, async (dirs) => path.join(dirs.root, 'prefix'), (folder) => `${folder} also holds bin/othertool, which is not part of Quillory`],
    [
      'a prefix holding only a desktop file of another program',
      deep,
      async (dirs) => path.join(dirs.root, 'prefix'),
      (folder) => `${folder} also holds share/applications/other.desktop, which is not part of Quillory`,
    ],
    ['~/.local', others, async (dirs) => path.join(dirs.home, '.local'), (folder) => `${folder} is a folder shared with other programs, not a folder of Quillory's own`],
    ['the home folder', others, async (dirs) => dirs.home, (folder) => `${folder} is a home folder, not a folder of Quillory's own`],
  ];
  for (const [name, files, where, refusal] of shapes) {
    const dirs = await makeDirs();
    t.after(() => removeDirs(dirs));
    const folder = await where(dirs);
    for (const [file, content] of Object.entries(files)) {
      await fs.mkdir(path.dirname(path.join(folder, file)), { recursive: true });
      await fs.writeFile(path.join(folder, file), content);
    }
    await run('tar', ['--strip-components=1', '-xzf', archive, '-C', folder]);
    const text = `${refusal(folder)}; ${OWN_FOLDER_ADVICE}`;

    const beside = await fs.readdir(path.dirname(folder));
    feed.offer(release.manifest);
    const q = await launchBundle(folder, {}, dirs);
    await q.waitForPage('settings');
    const before = await snapshot(folder);
    const outcome = await q.invoke('settings', 'install_available_update', {}, { timeoutMs: 60000 }).then(
      () => 'answered',
      (error) => error.message,
    );
    await q.stop();
    assert.equal(outcome, text, name);
    // The helper, asked directly as pkexec would run it, refuses the same way
    // (HOME stands for the account database, which does not know this home).
    assert.deepEqual(await runHelper(folder, NEW_VERSION, { HOME: dirs.home }), { code: 1, stdout: `${text}\n` }, name);
    for (const [file, content] of Object.entries(files)) assert.equal(await fs.readFile(path.join(folder, file), 'utf8'), content, name);
    assert.deepEqual(await snapshot(folder), before, name);
    assert.deepEqual(await fs.readdir(path.dirname(folder)), beside, name);
  }
});

test('Quit while an update check gets no answer ends the program at once', { timeout: 120_000 }, async (t) => {
  const q = await launchBundle(await installBundle());
  t.after(() => q.stop());
  await q.waitForPage('settings');
  feed.hold();
  t.after(() => feed.answer(204));
  const asked = feed.manifestRequests().length;
  // A second check and an install wait behind the first for the update lock.
  for (const command of ['check_for_updates', 'check_for_updates', 'install_available_update']) {
    q.invoke('settings', command, {}, { timeoutMs: 60000 }).catch(() => {});
  }
  await waitFor(() => feed.manifestRequests().length > asked, { message: 'the check did not reach the feed' });
  // SIGTERM ends the loop as the tray's Quit does. The check's own time-out
  // is 30 s: the way out must not wait for it, nor run what waits behind it
  // (each would ask the feed again and wait as long; an install would begin
  // after Quit). A correctness bound, far below those time-outs.
  process.kill(q.pid, 'SIGTERM');
  assert.equal(await within(q.exited, 5000, 'the program was still running 5 s after Quit'), 0);
  assert.equal(feed.manifestRequests().length, asked + 1, 'a command queued behind the check asked the feed after Quit');
});

test('Quit while an install looks up a host name that never resolves ends the program at once', { timeout: 120_000 }, async (t) => {
  const bundle = await installBundle();
  const manifest = structuredClone(release.manifest);
  for (const entry of Object.values(manifest.platforms)) entry.url = `https://${NEVER_RESOLVES}:9/archives/${release.name}`;
  feed.offer(manifest);
  t.after(() => feed.answer(204));
  const lookups = path.join(await fs.mkdtemp(path.join(scratch, 'lookups-')), 'lookups.log');
  const q = await launchBundle(bundle, neverResolvesEnv(lookups));
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const before = await snapshot(bundle);
  q.invoke('settings', 'install_available_update', {}, { timeoutMs: 60000 }).catch(() => {});
  await waitFor(() => existsSync(lookups), { message: 'the download never looked up its host' });
  process.kill(q.pid, 'SIGTERM');
  assert.equal(await within(q.exited, 5000, 'the program was still running 5 s after Quit'), 0);
  assert.deepEqual(await snapshot(bundle), before);
});

test('a build without key and endpoint reports updates as disabled and never asks', { timeout: 60_000 }, async (t) => {
  const requestsBefore = feed.requests.length;
  const q = await launch({ settings: ONBOARDED, env: { QY_TEST_UPDATER_DELAYS: '50 50 50' } });
  t.after(() => q.stop());
  await q.waitForPage('settings');
  const answer = await fetchCommand(q, 'settings', 'check_for_updates');
  assert.deepEqual(answer, { status: 200, body: `{"status":"disabled","currentVersion":"${VERSION}"}` });
  await assert.rejects(q.invoke('settings', 'install_available_update'), {
    message: 'updates are not available in this development build',
  });
  await sleep(500);
  assert.equal(feed.requests.length, requestsBefore);
  assert.match(await q.logText(), /automatic updates disabled in this build/);
});
