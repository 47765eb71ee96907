// The shell's side of the capture hand-over, as far as the popup sees it:
// one queued selection that is handed out once and revealed once, the crops
// of the current capture, the medium hint, and the commands around them.
import type { FakeCaptureCrop, FakeHandOver } from "./control";

type Json = unknown;
type Handler = (args: Record<string, Json>) => Json;

interface Pending {
  additive: boolean;
  taken: boolean;
}

export function fakeCaptureShell(seed: FakeHandOver | undefined, deliver: (event: string, payload: Json) => void) {
  let crops: FakeCaptureCrop[] = [];
  let pending: Pending | null = null;
  let medium: string | null = null;

  const queue = ({ captures, additive = false, medium: hint = null }: FakeHandOver) => {
    crops = additive ? [...crops, ...captures] : [...captures];
    pending = { additive, taken: false };
    medium = hint;
  };
  if (seed !== undefined) queue(seed);

  const handlers: Record<string, Handler> = {
    take_capture_ready: () => {
      if (pending === null || pending.taken) return null;
      pending.taken = true;
      return { additive: pending.additive };
    },
    reveal_capture_popup: () => {
      // Only a hand-over that was taken can be revealed, and only once.
      if (pending === null || !pending.taken) throw "no capture popup awaiting reveal";
      pending = null;
      return null;
    },
    get_captures: () => {
      if (crops.length === 0) throw "no captures";
      return crops;
    },
    get_medium_hint: () => medium,
    add_context: () => {
      if (crops.length === 0) throw "no capture session";
      if (crops.length >= 4) throw "maximum captures reached";
      return null;
    },
    remove_capture: (args) => {
      const index = args.index;
      if (typeof index !== "number" || !Number.isInteger(index) || index < 0) throw "invalid args `index`";
      if (crops.length === 0) throw "no capture session";
      if (index >= crops.length) throw "capture index out of range";
      crops = crops.filter((_, i) => i !== index);
      return null;
    },
    hide_popup: (args) => {
      if (args.paste !== undefined && args.paste !== null && typeof args.paste !== "boolean") throw "invalid args `paste`";
      return null;
    },
    start_capture_cmd: () => null,
    open_settings: () => null,
    hide_history: () => null,
  };

  return {
    handlers,
    /** Queues a selection as the overlay's select_region does, then tells the popup. */
    handOver(handOver: FakeHandOver) {
      queue(handOver);
      deliver("capture-ready", null);
    },
    crops: () => crops,
  };
}
