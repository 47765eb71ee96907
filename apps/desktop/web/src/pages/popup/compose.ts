// Compose sessions: starting, resuming and opening them, and saving the open
// one to history so that the recent-drafts sidebar can bring it back.
import type { ComposeSnapshot, ComposeView, DeletedEntries, HistoryEntry } from "@/lib/history";
import type { SessionIdentity } from "./identity";
import type { MediumHint, PopupAction, PopupState } from "./state";

export const COMPOSE_SAVE_DELAY_MS = 400;

export type ComposeLayout = "compact" | "composeExpanded";

export interface ComposeDeps {
  takeComposeStart(): Promise<boolean>;
  setLayout(layout: ComposeLayout): Promise<void>;
  getMediumHint(): Promise<MediumHint | null>;
  /** Tells the sidebar which session the popup shows; failures are ignored. */
  announce(id: string): Promise<void>;
  saveHistoryEntry(entry: HistoryEntry): Promise<void>;
  deleteHistoryEntry(id: string): Promise<void>;
  loadHistory(): Promise<HistoryEntry[]>;
  composeStateOf(entry: HistoryEntry): ComposeSnapshot;
  /** Stops the running generation before the session changes under it. */
  cancelGeneration(): void;
  /** Sets `lastSentHeight` to what the layout now has. */
  tookLayout(height: number): void;
  focus(target: "composer" | "instruction"): void;
  remeasure(): void;
  /** The wall-clock time as ISO 8601 text. */
  isoNow(): string;
}

export const DRAFT_GONE_NOTICE = "That draft is gone: it was deleted from Recent drafts.";
export const DRAFT_UNREADABLE_NOTICE = "Couldn't read Recent drafts to open that draft. Try again.";

const LAYOUT_HEIGHT: Record<ComposeLayout, number> = { compact: 160, composeExpanded: 480 };

/**
 * The compose flows: a compose start resumes or begins a session, the
 * sidebar opens or begins one, and the open one is saved. The session itself
 * belongs to the popup's `SessionIdentity`.
 */
export class ComposeSessions {
  /** The save under way, if any. */
  private saving: Promise<void> | null = null;

  constructor(
    private readonly dispatch: (action: PopupAction) => void,
    private readonly state: () => PopupState,
    private readonly identity: SessionIdentity,
    private readonly deps: ComposeDeps,
  ) {}

  /** A compose start from the shell: resume what is shown, else a new session. */
  async start(): Promise<void> {
    if (!(await this.deps.takeComposeStart())) return;
    const state = this.state();
    const open = this.identity.composeSession;
    if (open !== null && (state.view === "compose" || state.view === "refine")) {
      const layout: ComposeLayout = state.view === "refine" || state.resultsShown ? "composeExpanded" : "compact";
      this.dispatch({ type: "composeResumed" });
      this.deps.tookLayout(LAYOUT_HEIGHT[layout]);
      await this.deps.setLayout(layout);
      this.deps.remeasure();
      void this.deps.announce(open.id).catch(() => {});
      this.deps.focus(state.view === "refine" ? "instruction" : "composer");
      return;
    }
    await this.save();
    this.begin();
  }

  /** A new session; `save` false drops the open one unsaved (it was deleted or cleared). */
  async startNew(save: boolean): Promise<void> {
    if (save) await this.save();
    this.begin();
  }

  private begin(): void {
    const session = this.identity.composeNew();
    this.dispatch({ type: "composeStarted" });
    this.deps.tookLayout(LAYOUT_HEIGHT.compact);
    this.deps.setLayout("compact").catch(() => {});
    this.deps
      .getMediumHint()
      .then((hint) => {
        if (this.identity.composeSession === session) this.identity.mediumHintRead(hint);
      })
      .catch(() => {});
    void this.deps.announce(session.id).catch(() => {});
    this.deps.focus("composer");
  }

  /**
   * Opens a stored session. The entry is looked up before anything changes:
   * the session on screen asked for again stays as it is (a polish in
   * progress keeps running), and a draft that is gone leaves the screen, and
   * its request, as they were, with a notice that says so.
   */
  async open(id: string): Promise<void> {
    const shown = this.identity.composeSession;
    const view = this.state().view;
    if (shown?.id === id && (view === "compose" || view === "refine")) {
      void this.deps.announce(id).catch(() => {});
      this.deps.focus(view === "refine" ? "instruction" : "composer");
      return;
    }
    const before = this.identity.generation;
    let entry: HistoryEntry | undefined;
    let notice: string = DRAFT_GONE_NOTICE;
    try {
      entry = (await this.deps.loadHistory()).find((e) => e.id === id && e.source === "compose");
    } catch {
      notice = DRAFT_UNREADABLE_NOTICE;
    }
    // A hand-over, compose start or hide that came meanwhile is the newer subject.
    if (this.identity.generation !== before) return;
    if (entry === undefined) {
      await this.save();
      if (this.identity.generation !== before) return;
      this.dispatch({ type: "noticeShown", text: notice });
      // The sidebar marked the clicked row as current; the session on screen still is.
      const current = this.identity.composeSession;
      if (current !== null) void this.deps.announce(current.id).catch(() => {});
      return;
    }
    const g = this.identity.composeOpenBegan();
    await this.save();
    this.deps.cancelGeneration();
    const snapshot = this.deps.composeStateOf(entry);
    if (!this.identity.composeOpened(g, entry, snapshot)) return;
    this.dispatch({ type: "composeOpened", snapshot });
    const layout: ComposeLayout = snapshot.view === "draft" ? "compact" : "composeExpanded";
    this.deps.tookLayout(LAYOUT_HEIGHT[layout]);
    await this.deps.setLayout(layout).catch(() => {});
    if (snapshot.view === "draft") this.deps.remeasure();
    void this.deps.announce(entry.id).catch(() => {});
    this.deps.focus(snapshot.view === "refine" ? "instruction" : "composer");
  }

  /**
   * History deleted these entries. When the open session is among them it
   * is dropped unsaved for a new one, as a delete in the sidebar does, so
   * that no later save brings it back; any other draft stays as it is.
   */
  async forget(deleted: DeletedEntries): Promise<void> {
    const open = this.identity.composeSession;
    if (open === null || !deleted.includes(open.id)) return;
    const saving = this.saving;
    this.begin();
    if (saving === null) return;
    // A save that was under way may have written it back after the delete.
    await saving;
    await this.deps.deleteHistoryEntry(open.id).catch(() => {});
  }

  /** Writes the open session; an empty one is never written, and failures are not shown. */
  async save(): Promise<void> {
    const run = this.write();
    this.saving = run;
    try {
      await run;
    } finally {
      if (this.saving === run) this.saving = null;
    }
  }

  private async write(): Promise<void> {
    const session = this.identity.composeSession;
    if (session === null) return;
    const state = this.state();
    const items = this.identity.composeItems.filter((item) => item.text.trim() !== "");
    if (state.draft.trim() === "" && items.length === 0 && state.refineText.trim() === "") return;
    const view: ComposeView =
      state.view === "refine" ? "refine" : state.resultsShown && items.length > 0 ? "results" : "draft";
    const alternatives = this.identity.composeAlternatives.map((alt) => alt.text.trim()).filter((text) => text !== "");
    const medium = this.identity.composeMedium;
    const copied = this.identity.composeCopied;
    const entry: HistoryEntry = {
      id: session.id,
      createdAt: session.createdAt,
      updatedAt: this.deps.isoNow(),
      source: "compose",
      task: "variations",
      thumbnails: [],
      ...(state.draft !== "" ? { draft: state.draft } : {}),
      items: items.map((item) => (item.label ? { label: item.label, text: item.text } : { text: item.text })),
      ...(alternatives.length > 0 ? { alternatives } : {}),
      copiedText: copied.text,
      copiedIndex: copied.index,
      composeState: {
        view,
        ...(medium !== undefined ? { medium } : {}),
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
