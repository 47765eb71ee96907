// The shell's popup window commands as the pages see them: sizes are checked
// for shape and otherwise accepted; a compose start is handed out once.
type Json = unknown;
type Handler = (args: Record<string, Json>) => Json;

const LAYOUTS = new Set(["compact", "composeExpanded", "expanded"]);

function positiveInteger(args: Record<string, Json>, name: string): void {
  const value = args[name];
  if (typeof value !== "number" || !Number.isInteger(value) || value <= 0) throw `invalid args \`${name}\``;
}

export function fakePopupWindow(queued: boolean, deliver: (event: string, payload: Json) => void) {
  let composeStart = queued;
  const handlers: Record<string, Handler> = {
    set_popup_layout: (args) => {
      if (typeof args.layout !== "string" || !LAYOUTS.has(args.layout)) throw "invalid args `layout`";
      return null;
    },
    set_popup_content_height: (args) => {
      positiveInteger(args, "height");
      return null;
    },
    set_popup_compose_height: (args) => {
      positiveInteger(args, "height");
      return null;
    },
    set_compose_history_height: (args) => {
      positiveInteger(args, "height");
      return null;
    },
    focus_compose_popup: () => null,
    take_compose_start: () => {
      const taken = composeStart;
      composeStart = false;
      return taken;
    },
  };
  return {
    handlers,
    /** Queues a compose start as the compose hot key does, then tells the popup. */
    composeStart() {
      composeStart = true;
      deliver("compose-start", null);
    },
  };
}
