// The Settings window's Writing tab as the e2e tests drive it: its controls,
// what it shows, and the account's rows in the sign-in stand-in.
import { isDeepStrictEqual } from 'node:util';

import { clickElement } from './pages.mjs';
import { waitFor } from './quillory.mjs';

export const tabNamed = (name) => `[...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.includes("${name}"))`;

export const button = (label) =>
  `[...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "${label}" || b.getAttribute("aria-label") === "${label}")`;
export const fields = (label) => `[...document.querySelectorAll("[aria-label='${label}']")]`;
export const NOT_SYNCED = 'Saved on this computer, but not synced.';
export const saysNotSynced = (q) => q.evalIn('settings', `document.body.innerText.includes(${JSON.stringify(NOT_SYNCED)})`);
export const shownValues = (q, label) => q.evalIn('settings', `${fields(label)}.map((f) => f.value)`);
export const rowOf = (auth, table, column, owner = auth.user) => auth.rows(table).find((row) => row.user_id === owner.id)?.[column];
// Key order aside: the shell's store writes an object's keys sorted.
export const same = (a, b) => isDeepStrictEqual(a, b);

/** Opens Settings and its Writing tab with the real pointer; the window's id. */
export async function openWriting(q) {
  await q.invoke('popup', 'open_settings', {});
  const xid = await waitFor(async () => (await q.settingsWindows())[0], { message: 'Settings did not open' });
  await waitFor(() => q.evalIn('settings', `!!${tabNamed('Writing')}`), { timeoutMs: 30000, message: 'the Settings tabs did not show' });
  await clickElement(q, 'settings', xid, tabNamed('Writing'));
  await waitFor(() => q.evalIn('settings', `!!${button('Add tone')}`), { message: 'the Writing tab did not open' });
  return xid;
}

/** Leaves the Writing tab and comes back, as a user does: the tab reads the account again. */
export async function reopenWriting(q, xid) {
  await clickElement(q, 'settings', xid, tabNamed('General'));
  await waitFor(async () => !(await q.evalIn('settings', `!!${button('Add tone')}`)), { message: 'the General tab did not open' });
  await clickElement(q, 'settings', xid, tabNamed('Writing'));
  await waitFor(() => q.evalIn('settings', `!!${button('Add tone')}`), { message: 'the Writing tab did not open again' });
}
