import { z } from "zod";
import { invoke } from "./transport";

async function text(cmd: string): Promise<string> {
  const parsed = z.string().safeParse(await invoke(cmd));
  if (!parsed.success) throw `${cmd}: the shell sent an answer of the wrong shape`;
  return parsed.data;
}

/** The application's version, e.g. "0.1.4". */
export function getVersion(): Promise<string> {
  return text("app:version");
}

export function getName(): Promise<string> {
  return text("app:name");
}

export function getIdentifier(): Promise<string> {
  return text("app:identifier");
}
