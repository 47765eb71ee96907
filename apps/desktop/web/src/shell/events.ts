import { z } from "zod";
import { invoke } from "./transport";

/** An event as delivered to a listener. */
export interface ShellEvent<T = unknown> {
  readonly event: string;
  readonly payload: T;
}

export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;

/** Removes a listener; calling it again does nothing. */
export type Unlisten = () => void;

// `seq` marks an event the shell keeps until this page listens for it (why
// the window was shown, say); the same one can come twice.
const DispatchSchema = z.object({
  event: z.string(),
  payload: z.unknown().optional(),
  seq: z.number().int().positive().optional(),
});

// What the shell hands over when the page starts listening: the kept event, or null.
const KeptSchema = z.object({ payload: z.unknown().optional(), seq: z.number().int().positive() }).nullable();

// Listening is local: the shell delivers every event addressed to this window
// through the dispatcher, and we fan it out here.
const listeners = new Map<string, Set<EventHandler>>();
// The last kept event each name's listeners were given.
const deliveredSeq = new Map<string, number>();

function dispatch(message: unknown): void {
  const parsed = DispatchSchema.safeParse(message);
  if (!parsed.success) {
    console.error("dropped a malformed event from the shell", message);
    return;
  }
  const { event, seq } = parsed.data;
  const payload = parsed.data.payload ?? null;
  const handlers = listeners.get(event);
  if (handlers === undefined) return;
  if (seq !== undefined) {
    if (seq <= (deliveredSeq.get(event) ?? 0)) return;
    deliveredSeq.set(event, seq);
  }
  // Snapshot: a handler may unlisten itself or others while we iterate.
  for (const handler of [...handlers]) {
    if (!handlers.has(handler)) continue;
    try {
      handler({ event, payload });
    } catch (error) {
      // One broken listener must not starve the others.
      console.error(`listener of "${event}" failed`, error);
    }
  }
}

Reflect.set(globalThis, "__QUILLORY_DISPATCH__", dispatch);

/** Subscribes to an event sent to this window. Returns the function that unsubscribes. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  let handlers = listeners.get(event);
  const first = handlers === undefined;
  if (handlers === undefined) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Wrap so the same function can be registered twice and removed once each.
  const entry: EventHandler = (e) => handler(e as ShellEvent<T>);
  handlers.add(entry);
  if (first) takeKept(event);
  return () => {
    const current = listeners.get(event);
    if (current === undefined) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(event);
  };
}

// Tells the shell that this page listens for `event` now, and delivers what
// it kept for the page meanwhile: a show request sent while the page was
// still loading would otherwise be lost.
function takeKept(event: string): void {
  invoke("event:listen", { event }).then(
    (answer) => {
      const kept = KeptSchema.safeParse(answer);
      if (kept.success && kept.data !== null) dispatch({ event, payload: kept.data.payload ?? null, seq: kept.data.seq });
    },
    () => {
      // Outside the shell (or a shell that keeps nothing): nothing to take.
    },
  );
}

/** Like `listen`, but removes itself after the first delivery. */
export function once<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  const unlisten = listen<T>(event, (e) => {
    unlisten();
    handler(e);
  });
  return unlisten;
}

/** Sends an event to one window by its label. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("event:emit_to", { target, event, payload: payload ?? null });
}

/** Sends an event to every window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("event:emit", { event, payload: payload ?? null });
}
