// Merging a list this computer holds with the account's copy of it. The
// account's list as this computer last saw it (the base) tells what changed
// where: an entry changed or removed here since then is this computer's
// change and wins; anything else is the account's. Without a base nothing is
// known to have been removed on either side, so every entry of both stays.

export interface ListEntries<T> {
  /** What makes two entries one entry: a tone's id, a sample's text. */
  key(entry: T): string;
  /** Whether two entries say the same, whatever their keys. */
  same(a: T, b: T): boolean;
  /**
   * The entry under a new key, for when this computer and the account hold
   * different entries under one key and neither is known to be the newer.
   */
  rekey(entry: T): T;
  /** Whether an edit gives an entry a new key (a sample is its text; a tone keeps its id). */
  readonly editMakesNewKey?: boolean;
}

export const sameList = (a: readonly unknown[], b: readonly unknown[]): boolean =>
  JSON.stringify(a) === JSON.stringify(b);

function byKey<T>(entries: ListEntries<T>, list: readonly T[]): Map<string, T> {
  const map = new Map<string, T>();
  for (const entry of list) if (!map.has(entries.key(entry))) map.set(entries.key(entry), entry);
  return map;
}

/**
 * The account's entries first, in its order, with this computer's changes
 * made to them; then the entries added here, in this computer's order.
 */
export function mergeLists<T>(
  entries: ListEntries<T>,
  base: readonly T[] | null,
  local: readonly T[],
  account: readonly T[],
): T[] {
  // Only one side changed: it holds the list as it should be, order and all.
  if (base !== null && sameList(account, base)) return [...local];
  if (base !== null && sameList(local, base)) return [...account];
  const before = byKey(entries, base ?? []);
  const here = byKey(entries, local);
  const merged: T[] = [];
  const seen = new Set<string>();
  const clashes = new Set<string>();
  for (const theirs of account) {
    const key = entries.key(theirs);
    if (seen.has(key)) continue;
    seen.add(key);
    const was = before.get(key);
    const mine = here.get(key);
    if (mine === undefined) {
      // Removed here stays removed, unless the account changed it since.
      if (was === undefined || !entries.same(was, theirs)) merged.push(theirs);
    } else if (was !== undefined) {
      const changedHere = !entries.same(mine, was);
      const changedThere = !entries.same(theirs, was);
      merged.push(changedHere && !changedThere ? mine : theirs);
      // Changed on both sides, each its own way: neither edit is lost.
      if (changedHere && changedThere && !entries.same(mine, theirs)) clashes.add(key);
    } else {
      merged.push(theirs);
      if (!entries.same(mine, theirs)) clashes.add(key);
    }
  }
  for (const [key, mine] of here) {
    if (seen.has(key) && !clashes.has(key)) continue;
    const was = before.get(key);
    // Removed from the account and untouched here: gone.
    if (!seen.has(key) && was !== undefined && entries.same(was, mine)) continue;
    // The same entry made on two computers is kept once.
    if (merged.some((entry) => entries.same(entry, mine))) continue;
    merged.push(clashes.has(key) ? entries.rekey(mine) : mine);
  }
  return merged;
}
