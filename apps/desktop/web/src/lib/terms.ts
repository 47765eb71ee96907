// Terms acceptance: recorded on this machine (the pages' settings and the
// shell's own copy, which its terms gate reads) and on the service for a
// signed-in user. A signed-out acceptance is posted after the next sign-in.
import { getVersion, invoke, logWarn } from "@/shell";
import { TERMS_VERSION, type TermsSurface } from "./api/contract";
import { postTermsAcceptance } from "./api/client";
import { checkOrigin } from "./api/origin";
import { readSession } from "./auth/client";
import { getSettings, saveSettings } from "./settings";

export { TERMS_VERSION, type TermsSurface };
/** The one terms version this build accepts. */
export const TermsVersion = TERMS_VERSION;

export const WEBSITE_ORIGIN_DEFAULT = "https://quillory.app";
const configuredWebsite: unknown = import.meta.env.VITE_WEBSITE_ORIGIN;

/** The product website; the shell opens only https addresses for pages. */
export const WEBSITE_ORIGIN: string = checkOrigin(
  typeof configuredWebsite === "string" && configuredWebsite.trim() !== "" ? configuredWebsite : WEBSITE_ORIGIN_DEFAULT,
  { setting: "VITE_WEBSITE_ORIGIN", what: "the product website's URL", allowLoopbackHttp: false },
);
export const TERMS_URL = `${WEBSITE_ORIGIN}/terms`;
export const PRIVACY_URL = `${WEBSITE_ORIGIN}/privacy`;

export const TERMS_RECORD_FAILED = "terms acceptance record failed";

/**
 * Records the acceptance of the current terms. Fails with "terms acceptance
 * record failed" when a signed-in user's acceptance could not be posted; the
 * local record stays written either way.
 */
export async function acceptTerms(surface: TermsSurface): Promise<void> {
  await saveSettings({ acceptedTermsVersion: TERMS_VERSION, acceptedTermsSurface: surface });
  await invoke("accept_terms_locally", { surface });
  const session = await readSession();
  if (session === null) return;
  if (!(await syncTerms())) throw new Error(TERMS_RECORD_FAILED);
}

/** Whether the service has now been told of the current acceptance; never fails. */
export async function syncTerms(): Promise<boolean> {
  try {
    const settings = await getSettings();
    if (settings.acceptedTermsVersion !== TERMS_VERSION) return false;
    const surface = settings.acceptedTermsSurface ?? "desktop_onboarding";
    const session = await readSession();
    if (!session?.user?.id) return false;
    const version = await getVersion().catch(() => undefined);
    return (await postTermsAcceptance(surface, version)).ok;
  } catch (error) {
    void logWarn(`terms: could not post the acceptance: ${error instanceof Error ? error.message : String(error)}`, "terms");
    return false;
  }
}
