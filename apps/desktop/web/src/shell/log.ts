import { invoke } from "./transport";

export const LogLevel = { Trace: 1, Debug: 2, Info: 3, Warn: 4, Error: 5 } as const;
export type LogLevel = (typeof LogLevel)[keyof typeof LogLevel];

/**
 * Writes a record to the shell's log, under target "webview" or
 * "webview:<location>". Never rejects: logging is the last resort for
 * reporting a failure, so its own failure goes to the console only.
 */
export async function log(level: LogLevel, message: string, location?: string): Promise<void> {
  try {
    await invoke("log:log", location === undefined ? { level, message } : { level, message, location });
  } catch (error) {
    console.error("could not forward a log record to the shell", error, message);
  }
}

export const logTrace = (message: string, location?: string) => log(LogLevel.Trace, message, location);
export const logDebug = (message: string, location?: string) => log(LogLevel.Debug, message, location);
export const logInfo = (message: string, location?: string) => log(LogLevel.Info, message, location);
export const logWarn = (message: string, location?: string) => log(LogLevel.Warn, message, location);
export const logError = (message: string, location?: string) => log(LogLevel.Error, message, location);
