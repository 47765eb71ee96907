import { ClockCounterClockwise } from "@phosphor-icons/react";
import { useEffect, useRef, useState } from "react";
import { Kbd } from "@/components/ui/kbd";
import { Skeleton } from "@/components/ui/skeleton";
import { deleteHistoryEntry, followHistory, loadHistory, tellHistoryDeleted, type HistoryEntry } from "@/lib/history";
import { isMac } from "@/lib/platform";
import { followSetting } from "@/lib/settings";
import { formatShortcut } from "@/lib/shortcut";
import { invoke, setTitle } from "@/shell";
import { ClearFooter } from "./components/ClearFooter";
import { HistoryDetail } from "./components/HistoryDetail";
import { HistoryList } from "./components/HistoryList";
import { moveSelection, reconcileSelection } from "./history-view";

function LoadingPlaceholder() {
  return (
    <div aria-hidden data-slot="history-loading" className="flex h-full">
      <div className="flex w-64 shrink-0 flex-col gap-1 border-r border-line p-1.5">
        {Array.from({ length: 6 }, (_, i) => (
          <div key={i} className="flex items-center gap-2.5 p-1.5">
            <Skeleton className="h-10 w-14 shrink-0" />
            <div className="flex flex-1 flex-col gap-1.5">
              <Skeleton className="h-3 w-full" />
              <Skeleton className="h-3 w-1/2" />
            </div>
          </div>
        ))}
      </div>
      <div className="flex-1" />
    </div>
  );
}

function EmptyHistory({ hotkey }: { hotkey: string | null }) {
  return (
    <div data-slot="history-empty" className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
      <ClockCounterClockwise size={32} className="text-ink opacity-50" aria-hidden />
      <p className="text-sm font-medium text-ink">No sessions yet</p>
      <p className="text-xs text-ink-dim">
        Press {hotkey !== null && <Kbd>{formatShortcut(hotkey)}</Kbd>} to capture a reply. Sessions appear here.
      </p>
    </div>
  );
}

const hideWindow = () => void invoke("hide_history").catch(() => {});

export function HistoryPage() {
  // null until the first read arrives; a failed read leaves the placeholder up.
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [hotkey, setHotkey] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // Counts the change notifications, so a read knows whether one came after it began.
  const changes = useRef(0);

  useEffect(() => {
    setTitle("History").catch(() => {});
    let alive = true;
    const stops: Array<() => void> = [];
    const keep = (stop: () => void) => (alive ? stops.push(stop) : stop());

    followHistory((list) => {
      if (!alive) return;
      changes.current += 1;
      setEntries(list);
    })
      .then(keep)
      .catch(() => {});

    followSetting("hotkey", (value) => alive && setHotkey(value ?? null))
      .then(keep)
      .catch(() => {});
    return () => {
      alive = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  // Ages are reckoned from when the list last changed or the window was looked at.
  useEffect(() => {
    setNow(Date.now());
    setSelectedId((selected) => reconcileSelection(entries ?? [], selected));
  }, [entries]);
  const shownEntries = useRef(entries);
  shownEntries.current = entries;
  const listBox = useRef<HTMLDivElement | null>(null);
  const detailBox = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const refresh = () => {
      if (document.visibilityState === "visible") setNow(Date.now());
    };
    // The window lives hidden from launch and keeps its page between
    // showings: each showing starts at the newest session, at the top of
    // the list, not at whatever was selected when the page first loaded.
    let showing = 0;
    const shown = () => {
      if (document.visibilityState !== "visible") return;
      refresh();
      const thisShowing = ++showing;
      const showNewest = (list: readonly HistoryEntry[]) => {
        if (thisShowing !== showing) return;
        setSelectedId(reconcileSelection(list, null));
        listBox.current?.scrollTo({ top: 0 });
        detailBox.current?.scrollTo({ top: 0 });
      };
      showNewest(shownEntries.current ?? []);
      // A session saved just before the showing may not have reached this
      // page yet: read the file again and show its newest.
      const seen = changes.current;
      loadHistory()
        .then((list) => {
          if (changes.current === seen) setEntries(list);
          showNewest(changes.current === seen ? list : (shownEntries.current ?? []));
        })
        .catch(() => {});
    };
    document.addEventListener("visibilitychange", shown);
    window.addEventListener("focus", refresh);
    return () => {
      document.removeEventListener("visibilitychange", shown);
      window.removeEventListener("focus", refresh);
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const mod = isMac ? event.metaKey : event.ctrlKey;
      if (event.key === "Escape" || (mod && event.key === "w")) {
        event.preventDefault();
        hideWindow();
        return;
      }
      if ((event.key === "ArrowDown" || event.key === "ArrowUp") && entries !== null && entries.length > 0) {
        event.preventDefault();
        setSelectedId((selected) => moveSelection(entries, selected, event.key === "ArrowDown" ? 1 : -1));
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [entries]);

  let content;
  if (entries === null) content = <LoadingPlaceholder />;
  else if (entries.length === 0) content = <EmptyHistory hotkey={hotkey} />;
  else {
    const selected = entries.find((entry) => entry.id === selectedId) ?? null;
    content = (
      <div className="flex h-full">
        <aside className="flex w-64 shrink-0 flex-col border-r border-line">
          <div ref={listBox} data-slot="history-list" className="min-h-0 flex-1 overflow-y-auto">
            <HistoryList entries={entries} selectedId={selectedId} now={now} onSelect={setSelectedId} />
          </div>
          <div className="border-t border-line p-2">
            <ClearFooter count={entries.length} />
          </div>
        </aside>
        <section ref={detailBox} className="min-w-0 flex-1 overflow-y-auto">
          {selected !== null && (
            <HistoryDetail
              key={selected.id}
              entry={selected}
              now={now}
              onDelete={(id) =>
                void deleteHistoryEntry(id)
                  .then(() => tellHistoryDeleted([id]))
                  .catch(() => {})
              }
            />
          )}
        </section>
      </div>
    );
  }

  return (
    <div className="h-full bg-surface">
      <h1 className="sr-only">Quillory History</h1>
      {content}
    </div>
  );
}
