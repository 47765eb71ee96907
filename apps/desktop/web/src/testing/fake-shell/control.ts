// Types of the fake shell's test surface, shared by the fake (in the page) and
// the page tests (in Node), which reach it through `window.__QUILLORY_FAKE__`.

export interface FakeCall {
  readonly cmd: string;
  readonly args: Readonly<Record<string, unknown>>;
}

/** Set as `window.__QUILLORY_FAKE_SEED__` by an init script, before the page's modules run. */
export interface FakeSeed {
  /** Window label; defaults to the page's file name. */
  readonly label?: string;
  /** Store files as they are "on disk" when the page first opens them. */
  readonly stores?: Readonly<Record<string, Readonly<Record<string, unknown>>>>;
  /** Fixed JSON answers by command name (also for the shell's own commands). */
  readonly answers?: Readonly<Record<string, unknown>>;
  /** Fixed raw-bytes answers by command name, as base64 (the page receives a Uint8Array). */
  readonly byteAnswers?: Readonly<Record<string, string>>;
  /** Commands that reject with the given error text. */
  readonly failures?: Readonly<Record<string, string>>;
  /** Commands carried out when called whose answers reach the page only at `release(cmd)`, after any event sent meanwhile. */
  readonly lateAnswers?: readonly string[];
  readonly autostart?: boolean;
  /** A compose start already queued for the popup when the page starts (no "compose-start" is sent). */
  readonly composeStart?: boolean;
  /** A capture already queued for the popup when the page starts (no "capture-ready" is sent). */
  readonly handOver?: FakeHandOver;
}

/** One crop as `get_captures` answers it. */
export interface FakeCaptureCrop {
  readonly base64: string;
  readonly width: number;
  readonly height: number;
}

export interface FakeHandOver {
  readonly captures: readonly FakeCaptureCrop[];
  /** Added to the crops already held instead of replacing them. */
  readonly additive?: boolean;
  readonly medium?: "slack" | "email" | "dm" | null;
}

export interface FakeShellControl {
  readonly label: string;
  /** Every command the page sent, in order, with its arguments as they crossed the wire. */
  readonly calls: readonly FakeCall[];
  /** Texts written to the clipboard, oldest first. */
  readonly clipboard: readonly string[];
  callsOf(cmd: string): Array<Readonly<Record<string, unknown>>>;
  /** The current contents of a store file, or null if nobody opened it. */
  storeContents(path: string): Record<string, unknown> | null;
  /** Changes a store as the shell or another page would: the change event follows. */
  writeStore(path: string, key: string, value: unknown): void;
  /** Delivers an event to this page as the shell would. */
  dispatch(event: string, payload?: unknown): void;
  answer(cmd: string, value: unknown): void;
  /** Answers a command with raw bytes, given as base64. */
  answerBytes(cmd: string, base64: string): void;
  fail(cmd: string, text: string): void;
  /** Calls of `cmd` from now on wait until `release(cmd)`, which also delivers held late answers. */
  hold(cmd: string): void;
  release(cmd: string): void;
  /** A region selected on the overlay: queued for the popup, then "capture-ready". */
  handOver(handOver: FakeHandOver): void;
  /** The compose hot key: queues a compose start, then "compose-start". */
  composeStart(): void;
  /** The crops the capture session holds now. */
  crops(): readonly FakeCaptureCrop[];
}
