// Compose sessions: starting, resuming and opening them, and saving the open
// one to history so that the recent-drafts sidebar can bring it back.
import type { ComposeSnapshot, ComposeView, HistoryEntry } from "@/lib/history";
import type { MediumHint, PopupAction, PopupState, ReplyItem, AlternativeItem } from "./state";

export const COMPOSE_SAVE_DELAY_MS = 400;

export type ComposeLayout = "compact" | "composeExpanded";

export interface ComposeDeps {
  takeComposeStart(): Promise<boolean>;
  setLayout(layout: ComposeLayout): Promise<void>;
  getMediumHint(): Promise<MediumHint | null>;
  /** Tells the sidebar which session the popup shows; failures are ignored. */
  announce(id: string): Promise<void>;
  saveHistoryEntry(entry: HistoryEntry): Promise<void>;
  loadHistory(): Promise<HistoryEntry[]>;
  composeStateOf(entry: HistoryEntry): ComposeSnapshot;
  /** Stops the running generation before the session changes under it. */
  cancelGeneration(): void;
  /** Sets `lastSentHeight` to what the layout now has. */
  tookLayout(height: number): void;
  focus(target: "composer" | "instruction"): void;
  remeasure(): void;
  randomId(): string;
  now(): number;
}

export interface ComposeSession {
  readonly id: string;
  readonly createdAt: string;
}

const LAYOUT_HEIGHT: Record<ComposeLayout, number> = { compact: 160, composeExpanded: 480 };

export class ComposeSessions {
  session: ComposeSession | null = null;
  mediumHint: MediumHint | null = null;
  medium: string | undefined;
  private items: ReplyItem[] = [];
  private alternatives: AlternativeItem[] = [];
  private copied: { text: string | null; index: number | null } = { text: null, index: null };

  constructor(
    private readonly dispatch: (action: PopupAction) => void,
    private readonly state: () => PopupState,
    private readonly deps: ComposeDeps,
  ) {}

  /** A compose start from the shell: resume what is shown, else a new session. */
  async start(): Promise<void> {
    if (!(await this.deps.takeComposeStart())) return;
    const state = this.state();
    if (this.session !== null && (state.view === "compose" || state.view === "refine")) {
      const layout: ComposeLayout = state.view === "refine" || state.resultsShown ? "composeExpanded" : "compact";
      this.dispatch({ type: "composeResumed" });
      this.deps.tookLayout(LAYOUT_HEIGHT[layout]);
      await this.deps.setLayout(layout);
      this.deps.remeasure();
      void this.deps.announce(this.session.id).catch(() => {});
      this.deps.focus(state.view === "refine" ? "instruction" : "composer");
      return;
    }
    await this.save();
    await this.begin();
  }

  /** A new session; `save` false drops the open one unsaved (it was deleted or cleared). */
  async startNew(save: boolean): Promise<void> {
    if (save) await this.save();
    await this.begin();
  }

  /** Makes sure a compose request has a session to belong to. */
  ensure(): ComposeSession {
    if (this.session === null) {
      this.session = { id: this.deps.randomId(), createdAt: new Date(this.deps.now()).toISOString() };
      this.resetRecord();
      void this.deps.announce(this.session.id).catch(() => {});
    }
    return this.session;
  }

  private resetRecord(): void {
    this.items = [];
    this.alternatives = [];
    this.copied = { text: null, index: null };
    this.medium = undefined;
  }

  private async begin(): Promise<void> {
    this.deps.cancelGeneration();
    const session = { id: this.deps.randomId(), createdAt: new Date(this.deps.now()).toISOString() };
    this.session = session;
    this.resetRecord();
    this.dispatch({ type: "composeStarted", id: session.id });
    this.deps.tookLayout(LAYOUT_HEIGHT.compact);
    this.deps.setLayout("compact").catch(() => {});
    this.deps
      .getMediumHint()
      .then((hint) => {
        if (this.session === session) this.mediumHint = hint;
      })
      .catch(() => {});
    void this.deps.announce(session.id).catch(() => {});
    this.deps.focus("composer");
  }

  /** Opens a stored session; an id with no compose entry leaves the screen as it was. */
  async open(id: string): Promise<void> {
    await this.save();
    this.deps.cancelGeneration();
    let entry: HistoryEntry | undefined;
    try {
      entry = (await this.deps.loadHistory()).find((e) => e.id === id && e.source === "compose");
    } catch {
      return;
    }
    if (entry === undefined) return;
    const snapshot = this.deps.composeStateOf(entry);
    this.session = { id: entry.id, createdAt: entry.createdAt };
    this.items = snapshot.items.map((item) => ({ ...item, done: true }));
    this.alternatives = snapshot.alternatives.map((text) => ({ text, done: true }));
    this.copied = { text: entry.copiedText, index: entry.copiedIndex };
    this.medium = snapshot.medium;
    this.dispatch({ type: "composeOpened", id: entry.id, snapshot });
    const layout: ComposeLayout = snapshot.view === "draft" ? "compact" : "composeExpanded";
    this.deps.tookLayout(LAYOUT_HEIGHT[layout]);
    await this.deps.setLayout(layout).catch(() => {});
    if (snapshot.view === "draft") this.deps.remeasure();
    void this.deps.announce(entry.id).catch(() => {});
    this.deps.focus(snapshot.view === "refine" ? "instruction" : "composer");
  }

  /** A capture hand-over ends the session without a further save. */
  end(): void {
    this.session = null;
    this.resetRecord();
  }

  results(items: ReplyItem[], alternatives: AlternativeItem[]): void {
    this.items = items;
    this.alternatives = alternatives;
  }

  copiedReply(text: string, index: number | null, closed: boolean): void {
    this.copied = { text, index };
    if (!closed) return;
    this.session = null;
    this.dispatch({ type: "composeClosed" });
  }

  /** Writes the open session; an empty one is never written, and failures are not shown. */
  async save(): Promise<void> {
    const session = this.session;
    if (session === null) return;
    const state = this.state();
    const items = this.items.filter((item) => item.text.trim() !== "");
    if (state.draft.trim() === "" && items.length === 0 && state.refineText.trim() === "") return;
    const view: ComposeView =
      state.view === "refine" ? "refine" : state.resultsShown && items.length > 0 ? "results" : "draft";
    const alternatives = this.alternatives.map((alt) => alt.text.trim()).filter((text) => text !== "");
    const now = new Date(this.deps.now()).toISOString();
    const entry: HistoryEntry = {
      id: session.id,
      createdAt: session.createdAt,
      updatedAt: now,
      source: "compose",
      task: "variations",
      thumbnails: [],
      ...(state.draft !== "" ? { draft: state.draft } : {}),
      items: items.map((item) => (item.label ? { label: item.label, text: item.text } : { text: item.text })),
      ...(alternatives.length > 0 ? { alternatives } : {}),
      copiedText: this.copied.text,
      copiedIndex: this.copied.index,
      composeState: {
        view,
        ...(this.medium !== undefined ? { medium: this.medium } : {}),
        ...(view === "refine"
          ? { refineText: state.refineText, instruction: state.instruction, undoStack: [...state.undoStack] }
          : {}),
      },
    };
    try {
      await this.deps.saveHistoryEntry(entry);
    } catch {
      // A draft that failed to save stays on screen; the next change tries again.
    }
  }
}
