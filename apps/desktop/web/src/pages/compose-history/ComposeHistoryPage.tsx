import { ClockCounterClockwise, Plus, Trash } from "@phosphor-icons/react";
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Skeleton } from "@/components/ui/skeleton";
import { Hint } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { clearComposeHistory, deleteHistoryEntry, followHistory, type HistoryEntry } from "@/lib/history";
import { isMac } from "@/lib/platform";
import { followSetting } from "@/lib/settings";
import { isRepeatClick } from "@/lib/single-click";
import { actsOnKeys, useClearQuestion } from "@/lib/use-clear-question";
import { scrollFadeMask, useScrollFade } from "@/lib/use-scroll-fade";
import { emitTo, invoke, listen } from "@/shell";
import {
  clearPrompt,
  draftStatus,
  draftTitle,
  formatShortAge,
  listedDrafts,
  movedDraftSelection,
  settledSelection,
} from "./drafts";

const POPUP = "popup";
const NEW_KEYS = isMac ? "⌘N" : "Ctrl+N";
const CLEAR_KEYS = isMac ? ["Enter", "⌘⌫"] : ["Enter"];

// The popup owns the sessions; the sidebar only asks. A failure to ask changes nothing here.
function askPopup(event: string, payload: Record<string, unknown>): void {
  void emitTo(POPUP, event, payload)
    .catch(() => {})
    .then(() => invoke("focus_compose_popup"))
    .catch(() => {});
}

const startNew = (discardCurrent: boolean) => askPopup("compose-session-new", { discardCurrent });

const ActiveSchema = (payload: unknown): string | null => {
  const id: unknown = typeof payload === "object" && payload !== null ? Reflect.get(payload, "id") : null;
  return typeof id === "string" && id !== "" ? id : null;
};

export function ComposeHistoryPage() {
  const [drafts, setDrafts] = useState<HistoryEntry[] | null>(null);
  const [historyEnabled, setHistoryEnabled] = useState(true);
  const [current, setCurrent] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [list, setList] = useState<HTMLElement | null>(null);
  const [, refreshAges] = useReducer((n: number) => n + 1, 0);
  const header = useRef<HTMLElement | null>(null);
  const footer = useRef<HTMLElement | null>(null);
  const content = useRef<HTMLUListElement | null>(null);
  const fade = useScrollFade(list);

  useEffect(() => {
    let alive = true;
    const stops: Array<() => void> = [];
    const follow = (subscribing: Promise<() => void>) =>
      subscribing.then((stop) => (alive ? stops.push(stop) : stop())).catch(() => {});
    const show = (entries: HistoryEntry[]) => alive && setDrafts(listedDrafts(entries));

    // A failed read leaves the list not loaded rather than wrongly empty.
    void follow(followHistory(show));
    void follow(followSetting("historyEnabled", (value) => alive && setHistoryEnabled(value ?? true)));
    stops.push(
      listen("compose-session-active", (event) => {
        const id = ActiveSchema(event.payload);
        if (id === null) return;
        setCurrent(id);
        setSelected(id);
        // The popup says this at every compose start, that is whenever the panel comes up.
        refreshAges();
      }),
    );
    // The panel is only ordered out and in: ages read as of its last drawing until it is drawn again.
    const onShown = () => {
      if (document.visibilityState === "visible") refreshAges();
    };
    document.addEventListener("visibilitychange", onShown);
    window.addEventListener("focus", onShown);
    stops.push(() => {
      document.removeEventListener("visibilitychange", onShown);
      window.removeEventListener("focus", onShown);
    });
    return () => {
      alive = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  const ids = drafts?.map((d) => d.id) ?? [];
  const idsKey = ids.join("\n");
  useEffect(() => {
    if (drafts === null) return;
    setSelected((now) => settledSelection(now, current, idsKey === "" ? [] : idsKey.split("\n")));
  }, [drafts, idsKey, current]);

  useEffect(() => {
    if (selected === null) return;
    document.querySelector(`[data-draft-id="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const open = useCallback((id: string) => {
    setSelected(id);
    setCurrent(id);
    askPopup("compose-session-open", { id });
  }, []);

  const remove = (entry: HistoryEntry) => {
    deleteHistoryEntry(entry.id)
      .then(() => {
        if (entry.id === current) startNew(true);
      })
      .catch(() => {});
  };

  // Read by the handlers at once: a second Enter can come before the next render.
  const running = useRef(false);
  const currentRef = useRef(current);
  currentRef.current = current;
  const clear = () => {
    if (running.current) return;
    running.current = true;
    setClearing(true);
    clearComposeHistory()
      .then((removed) => {
        setConfirming(false);
        // Only a stored draft is cleared: one the popup never saved (history off) stays there.
        const shown = currentRef.current;
        if (shown !== null && removed.includes(shown)) startNew(true);
      })
      .catch(() => {})
      .finally(() => {
        running.current = false;
        setClearing(false);
      });
  };

  // Keys on the window: new, hide, move and open.
  const latest = useRef({ ids, selected, open });
  latest.current = { ids, selected, open };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const mod = isMac ? event.metaKey : event.ctrlKey;
      const { ids: listed, selected: at } = latest.current;
      if (mod && event.key.toLowerCase() === "n") startNew(false);
      else if (event.key === "Escape") void invoke("hide_popup").catch(() => {});
      else if ((event.key === "ArrowDown" || event.key === "ArrowUp") && listed.length > 0) {
        const next = movedDraftSelection(at, listed, event.key === "ArrowDown" ? 1 : -1);
        setSelected(next);
        // The focus goes along, so Enter opens the row the user sees selected.
        if (next !== null) document.querySelector<HTMLElement>(`[data-draft-id="${CSS.escape(next)}"]`)?.focus();
      }
      // A focused row or button does its own thing with Enter; only with
      // nothing focused does Enter open the selected draft.
      else if (event.key === "Enter" && !actsOnKeys(document.activeElement) && at !== null && listed.includes(at))
        latest.current.open(at);
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const { onConfirmClick } = useClearQuestion({
    open: confirming,
    root: footer,
    busy: () => running.current,
    confirm: clear,
    close: () => setConfirming(false),
  });

  // The panel is as tall as what it shows; the shell keeps it within its limits.
  const hasRows = drafts !== null && drafts.length > 0;
  useLayoutEffect(() => {
    if (drafts === null) return;
    const send = () => {
      const height =
        (header.current?.offsetHeight ?? 0) +
        (hasRows ? (content.current?.scrollHeight ?? 0) : 0) +
        (footer.current?.offsetHeight ?? 0) +
        2;
      void invoke("set_compose_history_height", { height: Math.ceil(height) }).catch(() => {});
    };
    send();
    const observer = new ResizeObserver(send);
    for (const el of [header.current, content.current, footer.current]) if (el !== null) observer.observe(el);
    return () => observer.disconnect();
  }, [drafts, hasRows]);

  const now = Date.now();
  return (
    <div className="flex h-full flex-col overflow-hidden rounded-xl border border-line bg-surface mac:bg-surface/50 mac:border-white/85 mac:dark:bg-surface/70 mac:dark:border-line">
      <header ref={header} className="flex h-11 shrink-0 items-center gap-2 border-b border-line px-3">
        <ClockCounterClockwise size={14} className="text-ink-dim" aria-hidden />
        <h1 className="text-sm font-semibold text-ink">Recent drafts</h1>
        <Hint label="New compose" keys={NEW_KEYS} side="bottom">
          <Button variant="ghost" size="icon" aria-label="New compose" className="ml-auto" onClick={() => startNew(false)}>
            <Plus />
          </Button>
        </Hint>
      </header>

      <main ref={setList} data-slot="drafts" style={scrollFadeMask(fade)} className="min-h-0 flex-1 overflow-y-auto">
        {drafts === null ? (
          <div aria-hidden data-slot="drafts-loading" className="flex flex-col gap-3 p-3">
            {[0, 1, 2].map((i) => (
              <div key={i} className="flex flex-col gap-1.5">
                <Skeleton className="h-3 w-3/4" />
                <Skeleton className="h-2.5 w-1/3" />
              </div>
            ))}
          </div>
        ) : drafts.length === 0 ? (
          <div data-slot="drafts-empty" className="flex flex-col items-center gap-1.5 px-4 py-6 text-center">
            <ClockCounterClockwise size={22} className="text-ink-faint" aria-hidden />
            <h2 className="text-xs font-semibold text-ink">{historyEnabled ? "No previous drafts" : "History is off"}</h2>
            <p className="text-[11px] text-ink-dim">
              {historyEnabled
                ? "Messages you start here will appear automatically."
                : "Turn History on in Settings to save new drafts."}
            </p>
          </div>
        ) : (
          <ul ref={content} className="flex flex-col p-1">
            {drafts.map((entry) => {
              const title = draftTitle(entry);
              const stamp = entry.updatedAt ?? entry.createdAt;
              return (
                <li key={entry.id} className="group relative">
                  <button
                    type="button"
                    data-draft-id={entry.id}
                    data-selected={selected === entry.id}
                    onClick={() => open(entry.id)}
                    className={cn(
                      "flex min-h-12 w-full flex-col justify-center gap-0.5 rounded-md px-2.5 py-1.5 pr-9 text-left outline-none hover:bg-surface-hover focus-visible:ring-[3px] focus-visible:ring-brand/40",
                      selected === entry.id && "bg-surface-hover",
                    )}
                  >
                    <span dir="auto" className="truncate text-start text-xs font-medium text-ink">
                      {title}
                    </span>
                    <span className="flex items-center gap-1 text-[10px] text-ink-dim">
                      {current === entry.id && (
                        <span aria-label="Current session" role="img" className="size-1.5 rounded-full bg-brand" />
                      )}
                      <span>{draftStatus(entry)}</span>
                      <span aria-hidden>·</span>
                      <span title={new Date(stamp).toLocaleString()}>{formatShortAge(stamp, now)}</span>
                    </span>
                  </button>
                  <Button
                    variant="ghost"
                    size="icon-sm"
                    title="Delete draft"
                    aria-label={`Delete ${title}`}
                    onClick={(event) => {
                      if (!isRepeatClick(event)) remove(entry);
                    }}
                    className="absolute top-1/2 right-2 -translate-y-1/2 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
                  >
                    <Trash />
                  </Button>
                </li>
              );
            })}
          </ul>
        )}
      </main>

      {hasRows && (
        <footer ref={footer} className="flex shrink-0 items-center gap-1.5 border-t border-line p-2">
          {confirming ? (
            <>
              <span className="min-w-0 flex-1 truncate text-[11px] text-ink" title={clearPrompt(drafts.length)}>
                {clearPrompt(drafts.length)}
              </span>
              <Hint label="Cancel" keys="Esc">
                <Button
                  variant="ghost"
                  size="sm"
                  data-question-action="cancel"
                  disabled={clearing}
                  onClick={() => setConfirming(false)}
                >
                  Cancel
                </Button>
              </Hint>
              <Hint label="Clear drafts" keys={CLEAR_KEYS}>
                <Button
                  variant="destructive"
                  size="sm"
                  data-question-action="confirm"
                  disabled={clearing}
                  onClick={onConfirmClick}
                >
                  Clear
                </Button>
              </Hint>
            </>
          ) : (
            <Button variant="ghost" size="sm" className="w-full" onClick={() => setConfirming(true)}>
              Clear Draft History
            </Button>
          )}
        </footer>
      )}
    </div>
  );
}
