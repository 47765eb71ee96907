// What this computer keeps of one synced list (the custom tones or the voice
// samples) and how each step of a sync changes it, without any I/O: the
// account tables call these around their reads and writes, and the tests
// drive them with several computers and accounts.
//
// Every entry here belongs to one account or to none. An entry belongs to
// the account its list was last synced with (`inAccount.userId`), unless its
// key is in `forNextAccount`: made while signed out (or never synced at
// all), it joins whichever account is synced next. Signing in to another
// account puts the first account's entries aside (`otherAccounts`) and
// brings back that account's own, so no entry ever reaches an account it was
// not made for.
import type { AccountCopy, AccountLists } from "../settings";
import { mergeLists, sameList, type ListEntries } from "./merge-lists";

export type { AccountCopy, AccountLists };

export interface ListState<T> {
  /** This computer's list: what the pages show and use. */
  list: T[];
  /** Whether the account holds all of `list` that fits in it. */
  synced: boolean;
  inAccount: AccountCopy<T> | null;
  forNextAccount: string[];
  otherAccounts: AccountLists<T>[];
}

const keysOf = <T>(entries: ListEntries<T>, list: readonly T[]) => list.map((entry) => entries.key(entry));

/** The keys of the entries that belong to no account yet. */
function unowned<T>(entries: ListEntries<T>, state: ListState<T>): string[] {
  return state.inAccount === null ? keysOf(entries, state.list) : state.forNextAccount;
}

const within = (keys: Iterable<string>, present: readonly string[]) => {
  const here = new Set(present);
  return [...new Set(keys)].filter((key) => here.has(key));
};

/**
 * The state as seen signed in to `userId`: settings from before accounts
 * were told apart count as this account's when they were synced, and a list
 * that belongs to another account is put aside for it, this account's own
 * list coming back in its place with whatever joins the next account.
 */
export function signedInAs<T>(entries: ListEntries<T>, state: ListState<T>, userId: string): ListState<T> {
  if (state.inAccount === null) {
    return state.synced ? { ...state, inAccount: { userId, list: state.list }, forNextAccount: [] } : state;
  }
  const owner = state.inAccount.userId;
  if (owner === userId) return state;
  const joining = new Set(state.forNextAccount);
  const carried = state.list.filter((entry) => joining.has(entries.key(entry)));
  const aside: AccountLists<T> = {
    userId: owner,
    list: state.inAccount.list,
    here: state.list.filter((entry) => !joining.has(entries.key(entry))),
  };
  const own = state.otherAccounts.find((lists) => lists.userId === userId);
  const here = own?.here ?? [];
  const ownKeys = new Set(keysOf(entries, here));
  const list = [...here, ...carried.filter((entry) => !ownKeys.has(entries.key(entry)))];
  return {
    list,
    synced: false,
    inAccount: { userId, list: own?.list ?? null },
    forNextAccount: within(keysOf(entries, carried), keysOf(entries, list)),
    otherAccounts: [...state.otherAccounts.filter((lists) => lists.userId !== owner && lists.userId !== userId), aside],
  };
}

/**
 * The user saved `list` here, signed in as `userId` or signed out (null).
 * What is new in it belongs to the account signed in, or joins the next one.
 */
export function savedHere<T>(
  entries: ListEntries<T>,
  state: ListState<T>,
  list: T[],
  userId: string | null,
): ListState<T> {
  const before = new Set(keysOf(entries, state.list));
  const keys = keysOf(entries, list);
  const fresh = keys.filter((key) => !before.has(key));
  if (userId === null || (state.inAccount !== null && state.inAccount.userId !== userId)) {
    // Signed out, or signed in to another account than the list's: the list
    // stays its account's, and what is new joins the account synced next.
    const edited = { ...state, list, synced: false, forNextAccount: within([...unowned(entries, state), ...fresh], keys) };
    return userId === null ? edited : signedInAs(entries, edited, userId);
  }
  const current = signedInAs(entries, state, userId);
  // What joined the next account before this save still does; what this save adds is this account's.
  return {
    ...current,
    list,
    synced: false,
    inAccount: current.inAccount ?? { userId, list: null },
    forNextAccount: within(unowned(entries, current), keys),
  };
}

/** What a sync against the account's row (null: no row) leaves here, and what to send (null: nothing). */
export interface Reconciled<T> {
  readonly state: ListState<T>;
  readonly send: T[] | null;
}

/**
 * Merges this computer's list with the account's row. The account is sent
 * at most `max` entries, the account's first; what does not fit stays here
 * only, at the end of the list, until there is room.
 */
export function reconcile<T>(
  entries: ListEntries<T>,
  max: number,
  state: ListState<T>,
  userId: string,
  row: T[] | null,
): Reconciled<T> {
  const current = signedInAs(entries, state, userId);
  // Without a row the account holds nothing to go by: whatever is here is sent.
  const base = row === null || current.inAccount === null ? null : current.inAccount.list;
  const list = mergeLists(entries, base, current.list, row ?? []);
  const fits = list.slice(0, max);
  const send = (row === null && fits.length === 0) || (row !== null && sameList(fits, row)) ? null : fits;
  return {
    state: {
      ...current,
      list,
      synced: send === null,
      inAccount: { userId, list: row },
      forNextAccount: [],
    },
    send,
  };
}

/** The state once the account took (or refused) what `reconcile` gave to send. */
export function written<T>(state: ListState<T>, userId: string, sent: T[], taken: boolean): ListState<T> {
  return taken ? { ...state, synced: true, inAccount: { userId, list: sent } } : { ...state, synced: false };
}

/** This computer's entries that the account has no room for. */
export const keptHereOnly = <T>(list: readonly T[], max: number): T[] => list.slice(max);
