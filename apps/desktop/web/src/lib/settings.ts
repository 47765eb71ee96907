import { z } from "zod";
import { logError, type Store, type Unlisten } from "@/shell";
import { LIMITS } from "./api/contract";
import { PLATFORM, type Platform } from "./platform";
import { openStoreFile } from "./store-files";
import { followFromNow } from "./follow";

export const SETTINGS_FILE = "settings.json";

export type ThemeSetting = "light" | "dark" | "system";
export type DefaultMode = "steer" | "draft";
export type TermsSurface = "desktop_onboarding" | "desktop_settings";
/** "my-voice", "preset:<name>" or "custom:<id>". */
export type ToneId = "my-voice" | `preset:${string}` | `custom:${string}`;

export interface CustomTone {
  id: string;
  name: string;
  instructions: string;
}

/**
 * A list as one account held it when this computer last heard from it (the
 * last pull, or the last save the account took); null when this computer's
 * list is that account's but what the account holds is not known yet.
 * Against it a sync tells what changed here from what changed in the
 * account meanwhile.
 */
export interface AccountCopy<T> {
  userId: string;
  list: T[] | null;
  /** The row's `updated_at` when it held `list`; null or missing when not known. */
  stamp?: string | null;
  /**
   * A write whose answer never came (or came only as a gateway's error): the
   * account may hold `list` under `stamp`, or still the copy above. The next
   * read tells which.
   */
  pending?: { stamp: string; list: T[] } | null;
}

/**
 * An account signed out of here: what it held (with the write it may have
 * taken unanswered, so its return still reads the row before deciding what
 * was deleted), and this computer's list for it, kept for its return.
 */
export interface AccountLists<T> extends AccountCopy<T> {
  here: T[];
}

/** The record in "settings.json", shared by every page and the shell. */
export interface AppSettings {
  hotkey: string;
  composeHotkey: string;
  closeOnFocusLoss: boolean;
  pasteOnCopy: boolean;
  theme: ThemeSetting;
  defaultMode: DefaultMode;
  onboardingCompleted: boolean;
  onboardingStep: string | null;
  acceptedTermsVersion: string | null;
  acceptedTermsSurface: TermsSurface | null;
  voiceSamples: string[];
  /**
   * The local voice samples are the account's: the last pull saved them or
   * the last save reached the account. False while this computer holds
   * something the account has not taken (kept signed out, a refused save).
   */
  voiceSamplesSynced: boolean;
  /**
   * The account's voice samples as last seen here; null before the first
   * sync of this build (then only `voiceSamplesSynced` tells anything).
   */
  voiceSamplesInAccount: AccountCopy<string> | null;
  /** Samples made while signed out (by text): they join the next account signed in to. */
  voiceSamplesForNextAccount: string[];
  /** The samples of accounts signed in here before, each kept for its account only. */
  voiceSamplesOtherAccounts: AccountLists<string>[];
  learnFromCopies: boolean;
  historyEnabled: boolean;
  tone: ToneId;
  customTones: CustomTone[];
  /** As `voiceSamplesSynced`, for the custom tones. */
  customTonesSynced: boolean;
  /** As `voiceSamplesInAccount`, for the custom tones. */
  customTonesInAccount: AccountCopy<CustomTone> | null;
  /** As `voiceSamplesForNextAccount`, by tone id. */
  customTonesForNextAccount: string[];
  /** As `voiceSamplesOtherAccounts`, for the custom tones. */
  customTonesOtherAccounts: AccountLists<CustomTone>[];
  lastSeenWhatsNewVersion: string | null;
}

export type SettingKey = keyof AppSettings;

/**
 * The voice samples a request carries: those the account holds, at most
 * five. Samples past them stay on this computer only, until there is room
 * in the account, and the service refuses more.
 */
export const samplesForRequest = (samples: readonly string[]): string[] => samples.slice(0, LIMITS.voiceSamples);

const DEFAULT_HOTKEYS: Record<Platform, { hotkey: string; composeHotkey: string }> = {
  mac: { hotkey: "cmd+ctrl+r", composeHotkey: "cmd+ctrl+e" },
  windows: { hotkey: "ctrl+cmd+r", composeHotkey: "ctrl+cmd+e" },
  linux: { hotkey: "ctrl+alt+r", composeHotkey: "ctrl+alt+e" },
};

export function settingsDefaults(platform: Platform = PLATFORM): AppSettings {
  return {
    ...DEFAULT_HOTKEYS[platform],
    closeOnFocusLoss: false,
    pasteOnCopy: true,
    theme: "system",
    defaultMode: "steer",
    onboardingCompleted: false,
    onboardingStep: null,
    acceptedTermsVersion: null,
    acceptedTermsSurface: null,
    voiceSamples: [],
    voiceSamplesSynced: false,
    voiceSamplesInAccount: null,
    voiceSamplesForNextAccount: [],
    voiceSamplesOtherAccounts: [],
    learnFromCopies: true,
    historyEnabled: true,
    tone: "my-voice",
    customTones: [],
    customTonesSynced: false,
    customTonesInAccount: null,
    customTonesForNextAccount: [],
    customTonesOtherAccounts: [],
    lastSeenWhatsNewVersion: null,
  };
}

export const SETTINGS_DEFAULTS: Readonly<AppSettings> = Object.freeze(settingsDefaults());

const CUSTOM_TONE = z.object({ id: z.string(), name: z.string(), instructions: z.string() });
const accountCopy = <T>(entry: z.ZodType<T>) =>
  z.object({
    userId: z.string(),
    list: readableList(entry).nullable(),
    stamp: z.string().nullable().optional(),
    pending: z.object({ stamp: z.string(), list: readableList(entry) }).nullable().optional(),
  });
const accountLists = <T>(entry: z.ZodType<T>) => z.array(accountCopy(entry).extend({ here: readableList(entry) }));

/**
 * A list of which every readable entry counts: one damaged entry (a hand
 * edit, a bad write) is dropped alone instead of taking the whole list with it.
 */
function readableList<T>(entry: z.ZodType<T>): z.ZodType<T[]> {
  return z.array(z.unknown()).transform((values) =>
    values.flatMap((value) => {
      const parsed = entry.safeParse(value);
      return parsed.success ? [parsed.data] : [];
    }),
  );
}

// A value of the wrong type (a hand-edited file, an older build) reads as the
// default instead of reaching page code that trusts the declared type.
const SETTING_SCHEMAS: { [K in SettingKey]: z.ZodType<AppSettings[K]> } = {
  hotkey: z.string(),
  composeHotkey: z.string(),
  closeOnFocusLoss: z.boolean(),
  pasteOnCopy: z.boolean(),
  theme: z.enum(["light", "dark", "system"]),
  defaultMode: z.enum(["steer", "draft"]),
  onboardingCompleted: z.boolean(),
  onboardingStep: z.string().nullable(),
  acceptedTermsVersion: z.string().nullable(),
  acceptedTermsSurface: z.enum(["desktop_onboarding", "desktop_settings"]).nullable(),
  voiceSamples: readableList(z.string()),
  voiceSamplesSynced: z.boolean(),
  voiceSamplesInAccount: accountCopy(z.string()).nullable(),
  voiceSamplesForNextAccount: z.array(z.string()),
  voiceSamplesOtherAccounts: accountLists(z.string()),
  learnFromCopies: z.boolean(),
  historyEnabled: z.boolean(),
  tone: z.custom<ToneId>(
    (value) => typeof value === "string" && (value === "my-voice" || /^(preset|custom):./.test(value)),
  ),
  customTones: readableList(CUSTOM_TONE),
  customTonesSynced: z.boolean(),
  customTonesInAccount: accountCopy(CUSTOM_TONE).nullable(),
  customTonesForNextAccount: z.array(z.string()),
  customTonesOtherAccounts: accountLists(CUSTOM_TONE),
  lastSeenWhatsNewVersion: z.string().nullable(),
};

const SETTING_KEYS = Object.keys(SETTING_SCHEMAS) as SettingKey[];

/** A stored value as the pages may use it, or undefined when it should read as the default. */
function usable<K extends SettingKey>(key: K, value: unknown): AppSettings[K] | undefined {
  if (value === null || value === undefined) return undefined;
  const parsed = SETTING_SCHEMAS[key].safeParse(value);
  if (!parsed.success) {
    console.warn(`settings: "${key}" holds a value of the wrong type; using the default`);
    return undefined;
  }
  return parsed.data;
}

/** The handle on "settings.json", opened once per page. */
export function openSettingsStore(): Promise<Store> {
  return openStoreFile(SETTINGS_FILE, settingsDefaults());
}

/** The whole record: a stored value that is missing or null reads as its default. */
export async function getSettings(): Promise<AppSettings> {
  const store = await openSettingsStore();
  const stored = await Promise.all(SETTING_KEYS.map((key) => store.get(key)));
  const settings = settingsDefaults();
  SETTING_KEYS.forEach((key, i) => {
    const value = usable(key, stored[i]);
    if (value !== undefined) Object.assign(settings, { [key]: value });
  });
  const at = (key: SettingKey) => stored[SETTING_KEYS.indexOf(key)];
  if (!whole(z.array(z.string()), at("voiceSamples"))) {
    settings.voiceSamples = mended(at("voiceSamples"), settings.voiceSamplesInAccount?.list, (text) => text, (value) =>
      typeof value === "string" ? value : null,
    );
  }
  if (!whole(z.array(CUSTOM_TONE), at("customTones"))) {
    const known = settings.customTonesInAccount?.list ?? [];
    settings.customTones = mended(at("customTones"), known, (tone) => tone.id, (value) => toneFrom(value, known));
  }
  return settings;
}

const whole = (schema: z.ZodType, value: unknown) => value === null || value === undefined || schema.safeParse(value).success;

/**
 * A synced list this computer could not read whole. What could not be read
 * is not something the user deleted: the readable entries stay, and entries
 * that cannot be read at all are taken from the account's copy (the copy's
 * entries missing here), so the next sync sends no deletion that came from
 * reading. Only when more of the copy is missing than could not be read is
 * it unknown which ones the user deleted here; then all of them come back,
 * since a deletion can be made again and a lost entry cannot.
 */
function mended<T>(
  value: unknown,
  known: readonly T[] | null | undefined,
  key: (entry: T) => string,
  entry: (value: unknown) => T | null,
): T[] {
  console.warn("settings: a synced list holds entries that cannot be read; keeping the readable ones");
  const list: T[] = [];
  const seen = new Set<string>();
  const add = (item: T) => {
    if (seen.has(key(item))) return;
    seen.add(key(item));
    list.push(item);
  };
  const values: unknown[] = Array.isArray(value) ? value : [];
  let unreadable = Array.isArray(value) ? 0 : Number.POSITIVE_INFINITY;
  for (const value_ of values) {
    const item = entry(value_);
    if (item === null) unreadable++;
    else add(item);
  }
  if (unreadable > 0) for (const item of known ?? []) add(item);
  return list;
}

/**
 * A stored tone as far as it can be read: one without a usable id takes the
 * id of the account's tone that says the same, or one made from its text,
 * so every read of the file gives it the same id.
 */
function toneFrom(value: unknown, known: readonly CustomTone[]): CustomTone | null {
  if (typeof value !== "object" || value === null) return null;
  const name: unknown = Reflect.get(value, "name");
  const instructions: unknown = Reflect.get(value, "instructions");
  if (typeof name !== "string" || typeof instructions !== "string") return null;
  const id: unknown = Reflect.get(value, "id");
  if (typeof id === "string" && id !== "") return { id, name, instructions };
  const twin = known.find((tone) => tone.name === name && tone.instructions === instructions);
  return { id: twin?.id ?? idFromText(`${name}\u0000${instructions}`), name, instructions };
}

/** A UUID-shaped id derived from a text (FNV-1a, four rounds). */
function idFromText(text: string): string {
  let hex = "";
  for (let round = 0; round < 4; round++) {
    let hash = 0x811c9dc5 ^ round;
    for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193) >>> 0;
    hex += hash.toString(16).padStart(8, "0");
  }
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-8${hex.slice(17, 20)}-${hex.slice(20, 32)}`;
}

/**
 * The record for a page that must show something: when it cannot be read the
 * defaults stand in, and the failure goes to the shell's log under `location`.
 */
export async function getSettingsOrDefaults(location: string): Promise<AppSettings> {
  try {
    return await getSettings();
  } catch (error) {
    void logError(`could not read the settings: ${error instanceof Error ? error.message : String(error)}`, location);
    return settingsDefaults();
  }
}

/** Writes the given keys one by one, then saves the file at once. */
export async function saveSettings(changes: Partial<AppSettings>): Promise<void> {
  const store = await openSettingsStore();
  for (const key of SETTING_KEYS) {
    if (!Object.hasOwn(changes, key) || changes[key] === undefined) continue;
    await store.set(key, changes[key]);
  }
  await store.save();
}

/**
 * Follows one key, whoever changes it (this page, another page or the shell).
 * The callback gets undefined when the key is deleted, null or unusable:
 * callers treat that as the default.
 */
export async function onSettingChange<K extends SettingKey>(
  key: K,
  callback: (value: AppSettings[K] | undefined) => void,
): Promise<Unlisten> {
  const store = await openSettingsStore();
  return store.onKeyChange(key, (value) => callback(usable(key, value)));
}

/** Follows one key from now on: its value as read, then every change (see followFromNow). */
export function followSetting<K extends SettingKey>(
  key: K,
  callback: (value: AppSettings[K] | undefined) => void,
): Promise<Unlisten> {
  return followFromNow<AppSettings[K] | undefined>(
    (listener) => onSettingChange(key, listener),
    async () => (await getSettings())[key],
    callback,
  );
}
