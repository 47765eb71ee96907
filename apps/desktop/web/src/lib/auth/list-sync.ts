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

/** An account's copy without this computer's list for it. */
const copyOf = <T>({ userId, list, stamp, pending }: AccountCopy<T>): AccountCopy<T> => ({
  userId,
  list,
  ...(stamp === undefined ? {} : { stamp }),
  ...(pending === undefined ? {} : { pending }),
});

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
  // The account's copy goes aside whole: a write it may have taken unanswered
  // must still be told apart from a deletion when it comes back.
  const aside: AccountLists<T> = {
    ...state.inAccount,
    here: state.list.filter((entry) => !joining.has(entries.key(entry))),
  };
  const own = state.otherAccounts.find((lists) => lists.userId === userId);
  const here = own?.here ?? [];
  const ownCopy: AccountCopy<T> = own === undefined ? { userId, list: null } : copyOf(own);
  const ownKeys = new Set(keysOf(entries, here));
  const list = [...here, ...carried.filter((entry) => !ownKeys.has(entries.key(entry)))];
  return {
    list,
    synced: false,
    inAccount: ownCopy,
    forNextAccount: within(keysOf(entries, carried), keysOf(entries, list)),
    otherAccounts: [...state.otherAccounts.filter((lists) => lists.userId !== owner && lists.userId !== userId), aside],
  };
}

/**
 * The keys of entries that are edits of an account's entry, where an edit
 * makes a new key (a sample is its text): the page saves after each field it
 * leaves, so an entry that took the place of one it no longer holds is that
 * entry, edited.
 */
function editedHere<T>(entries: ListEntries<T>, state: ListState<T>, list: readonly T[]): Set<string> {
  const edits = new Set<string>();
  if (!entries.editMakesNewKey || state.inAccount === null) return edits;
  const owned = new Set(keysOf(entries, state.list).filter((key) => !state.forNextAccount.includes(key)));
  const now = new Set(keysOf(entries, list));
  const before = new Set(keysOf(entries, state.list));
  state.list.forEach((entry, i) => {
    const was = entries.key(entry);
    const at = list[i];
    if (at === undefined || !owned.has(was) || now.has(was)) return;
    if (!before.has(entries.key(at))) edits.add(entries.key(at));
  });
  return edits;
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
    // stays its account's, and what is new joins the account synced next;
    // an edit of the account's entry is no new entry, and stays its account's.
    const joining = fresh.filter((key) => !editedHere(entries, state, list).has(key));
    const edited = { ...state, list, synced: false, forNextAccount: within([...unowned(entries, state), ...joining], keys) };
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

/** The account's row as read: its list and its `updated_at` (null when it has none). */
export interface AccountRow<T> {
  readonly list: T[];
  readonly stamp: string | null;
}

/** What a sync against the account's row (null: no row) leaves here, and what to send (null: nothing). */
export interface Reconciled<T> {
  readonly state: ListState<T>;
  readonly send: T[] | null;
}

/** Whether two `updated_at` values name one moment (the backend may spell it otherwise than the client). */
export function sameStamp(a: string | null | undefined, b: string | null | undefined): boolean {
  if (a === undefined || b === undefined || a === null || b === null) return a === b || (a ?? null) === (b ?? null);
  const [x, y] = [Date.parse(a), Date.parse(b)];
  return Number.isNaN(x) || Number.isNaN(y) ? a === b : x === y;
}

/**
 * What the account held when this computer last knew it, as seen from the
 * row read now. After a write whose outcome never came back, the row tells:
 * its own stamp means the write landed; the stamp read before it means it did
 * not. Another computer's stamp means it wrote since, after this write or
 * instead of it; it can only have written after it (writes are conditional
 * on the row read) when it had read it, so when the row holds any entry that
 * only that write carried, it landed. Otherwise it is taken as not landed:
 * what it added is then kept rather than lost.
 */
export function knownBase<T>(entries: ListEntries<T>, copy: AccountCopy<T>, row: AccountRow<T> | null): T[] | null {
  const pending = copy.pending;
  if (pending === undefined || pending === null || row === null) return copy.list;
  if (sameStamp(row.stamp, pending.stamp)) return pending.list;
  if (copy.stamp !== undefined && sameStamp(row.stamp, copy.stamp)) return copy.list;
  const before = new Set(keysOf(entries, copy.list ?? []));
  const onlyWritten = new Set(keysOf(entries, pending.list).filter((key) => !before.has(key)));
  return row.list.some((entry) => onlyWritten.has(entries.key(entry))) ? pending.list : copy.list;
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
  row: AccountRow<T> | null,
): Reconciled<T> {
  const current = signedInAs(entries, state, userId);
  // Without a row the account holds nothing to go by: whatever is here is sent.
  const base = row === null || current.inAccount === null ? null : knownBase(entries, current.inAccount, row);
  const list = mergeLists(entries, base, current.list, row?.list ?? []);
  const fits = list.slice(0, max);
  const send = (row === null && fits.length === 0) || (row !== null && sameList(fits, row.list)) ? null : fits;
  return {
    state: {
      ...current,
      list,
      synced: send === null,
      inAccount: { userId, list: row?.list ?? null, stamp: row?.stamp ?? null, pending: null },
      forNextAccount: [],
    },
    send,
  };
}

/** How a conditional write of the account's row ended. */
export type WriteOutcome =
  /** The account holds what was sent, under the stamp sent. */
  | "taken"
  /** Nothing matched: another computer wrote since the read. Read, merge and try again. */
  | "conflict"
  /** The account answered and took nothing. */
  | "refused"
  /** No answer, or a gateway's: the write may have landed. Read before deciding anything. */
  | "unknown";

/**
 * The state once a write of `sent` under `stamp` ended. Whatever the list
 * here became meanwhile, the account's copy is what the account is known to
 * hold (or may hold), so a later save merges against it.
 */
export function written<T>(
  state: ListState<T>,
  userId: string,
  sent: T[],
  stamp: string,
  outcome: WriteOutcome,
  stillSent: boolean,
): ListState<T> {
  const copy = state.inAccount !== null && state.inAccount.userId === userId ? state.inAccount : null;
  const after = <C extends AccountCopy<T>>(known: C): C =>
    outcome === "taken"
      ? { ...known, list: sent, stamp, pending: null }
      : outcome === "unknown"
        ? { ...known, pending: { stamp, list: sent } }
        : known;
  if (copy === null) {
    // Signed in to another account meanwhile: the written one's copy is among those put aside.
    const otherAccounts = state.otherAccounts.map((lists) => (lists.userId === userId ? after(lists) : lists));
    return { ...state, otherAccounts };
  }
  if (outcome === "taken") return { ...state, synced: stillSent, inAccount: after(copy) };
  return { ...state, synced: false, inAccount: after(copy) };
}

/** This computer's entries that the account has no room for. */
export const keptHereOnly = <T>(list: readonly T[], max: number): T[] => list.slice(max);
