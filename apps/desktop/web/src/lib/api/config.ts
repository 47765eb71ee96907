import { checkOrigin, IS_RELEASE_BUILD } from "./origin";

export const API_ORIGIN_DEFAULT = "https://api.quillory.app";

const configured: unknown = import.meta.env.VITE_API_ORIGIN;

/** The service API's origin, without a trailing "/"; request URLs are this plus the path. */
export const API_ORIGIN: string = checkOrigin(
  typeof configured === "string" && configured.trim() !== "" ? configured : API_ORIGIN_DEFAULT,
  { setting: "VITE_API_ORIGIN", what: "a valid service API URL", allowLoopbackHttp: !IS_RELEASE_BUILD },
);
