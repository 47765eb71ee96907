// The pages' only way to the shell. Nothing outside this folder knows how a
// command travels; page tests swap the transport for an in-memory fake.
export { currentLabel, invoke, type InvokeArgs } from "./transport";
export { emit, emitTo, listen, once, type EventHandler, type ShellEvent, type Unlisten } from "./events";
export { Store, STORE_CHANGE_EVENT, type StoreChange, type StoreOptions } from "./store";
export { setFocus, setTheme, setTitle, startDragging, type WindowTheme } from "./window";
export { getIdentifier, getName, getVersion } from "./app";
export { writeText } from "./clipboard";
export { doubleClickTime } from "./pointer";
export { log, LogLevel, logDebug, logError, logInfo, logTrace, logWarn } from "./log";
export { openUrl } from "./opener";
export { disableAutostart, enableAutostart, isAutostartEnabled } from "./autostart";
