import { CaretLeft, CircleNotch } from "@phosphor-icons/react";
import { useEffect, useState } from "react";
import { ExternalLink } from "@/components/external-link";
import { Button } from "@/components/ui/button";
import { LogoMark } from "@/components/ui/logo";
import { saveSettings } from "@/lib/settings";
import { PRIVACY_URL, TERMS_URL, WEBSITE_ORIGIN } from "@/lib/terms";
import { getVersion, invoke } from "@/shell";
import { useSettingsShow } from "./show-context";
import { useUpdates, type UpdateState } from "./about-updates";
import { WHATS_NEW } from "./about-whats-new";

function Spinner() {
  return <CircleNotch aria-hidden="true" className="animate-spin motion-off:animate-none" />;
}

function UpdateButton({ state, check, install }: ReturnType<typeof useUpdates>) {
  switch (state.kind) {
    case "available":
      return <Button onClick={() => void install()}>Update and Restart</Button>;
    case "installed":
      return <Button onClick={() => void install()}>Restart Now</Button>;
    case "checking":
      return (
        <Button variant="secondary" disabled>
          <Spinner />
          Checking…
        </Button>
      );
    case "installing":
      return (
        <Button variant="secondary" disabled>
          <Spinner />
          Installing update…
        </Button>
      );
    default:
      return (
        <Button variant="secondary" onClick={() => void check()}>
          {state.kind === "failed" ? "Try Again" : "Check for Updates"}
        </Button>
      );
  }
}

function UpdateStatus({ state }: { state: UpdateState }) {
  switch (state.kind) {
    case "disabled":
      return <p className="text-xs text-ink-dim">Updates aren’t available in this development build.</p>;
    case "upToDate":
      return <p className="text-xs text-ink-dim">Quillory is up to date.</p>;
    case "installing":
      return <p className="text-xs text-ink-dim">Installing update…</p>;
    case "failed":
      return (
        <div role="alert" className="w-full max-w-[340px] text-xs">
          <p className="text-red-600 dark:text-red-400">{state.message}</p>
          {state.reason !== undefined && (
            <p data-slot="update-failure-reason" className="mt-1 max-h-32 overflow-y-auto break-words text-ink-dim select-text">
              {state.reason}
            </p>
          )}
        </div>
      );
    case "available":
      return (
        <div data-slot="update-available" className="w-full max-w-[340px] rounded-md border border-line bg-surface-raised p-3 text-left">
          <p className="text-sm font-medium">Version {state.version} is available</p>
          {state.notes !== undefined && (
            <p className="mt-1 max-h-32 overflow-y-auto text-xs whitespace-pre-line text-ink-dim">{state.notes}</p>
          )}
        </div>
      );
    case "installed":
      return (
        <div data-slot="update-installed" className="w-full max-w-[340px] rounded-md border border-line bg-surface-raised p-3 text-left">
          <p className="text-sm font-medium">Version {state.version} is installed</p>
          <p className="mt-1 text-xs text-ink-dim">Restart Quillory to start using it.</p>
        </div>
      );
    default:
      return null;
  }
}

function Overview({
  version,
  updates,
  onWhatsNew,
}: {
  version: string | null;
  updates: ReturnType<typeof useUpdates>;
  onWhatsNew: () => void;
}) {
  return (
    <div className="flex min-h-[340px] flex-col items-center text-center">
      <LogoMark size={64} />
      <h2 className="mt-3 text-lg font-semibold">Quillory</h2>
      <p data-slot="app-version" className="text-sm text-ink-dim">
        {version === null ? "Version" : `Version ${version}`}
      </p>
      <div className="mt-4 flex items-center gap-2">
        <Button variant="secondary" onClick={onWhatsNew}>
          What’s New
        </Button>
        <UpdateButton {...updates} />
      </div>
      <div className="mt-3 flex w-full flex-col items-center">
        <UpdateStatus state={updates.state} />
      </div>
      <div className="mt-auto flex flex-col items-center gap-2 pt-6">
        <p className="text-xs text-ink-faint">© 2026 Quillory. All rights reserved.</p>
        <div className="flex items-center gap-4 text-xs">
          <ExternalLink label="Visit Website" url={`${WEBSITE_ORIGIN}/`} />
          <ExternalLink label="Terms of Service" url={TERMS_URL} />
          <ExternalLink label="Privacy Policy" url={PRIVACY_URL} />
        </div>
      </div>
    </div>
  );
}

function WhatsNew({ onBack }: { onBack: () => void }) {
  return (
    <div className="flex min-h-[340px] flex-col items-start">
      <Button variant="ghost" size="sm" onClick={onBack}>
        <CaretLeft aria-hidden="true" />
        About
      </Button>
      <p className="mt-3 text-[11px] font-semibold tracking-wider text-brand uppercase">Version {WHATS_NEW.version}</p>
      <h2 className="mt-1 text-lg font-semibold">{WHATS_NEW.title}</h2>
      <ul className="mt-3 max-h-[245px] list-disc space-y-2 overflow-y-auto pl-5 text-sm">
        {WHATS_NEW.highlights.map((highlight) => (
          <li key={highlight}>{highlight}</li>
        ))}
      </ul>
    </div>
  );
}

export function AboutTab() {
  const { aboutView, setAboutView } = useSettingsShow();
  const [version, setVersion] = useState<string | null>(null);
  // Kept across the two views: a check keeps running while What's New is read.
  const updates = useUpdates();

  useEffect(() => {
    let live = true;
    getVersion()
      .then((value) => live && setVersion(value))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // Seen What's New: the tray's item drops "in {version}" once the running
  // version is stored, also when it was stored before.
  useEffect(() => {
    if (aboutView !== "whats-new" || version === null) return;
    void (async () => {
      await saveSettings({ lastSeenWhatsNewVersion: version }).catch(() => {});
      await invoke("refresh_tray_menu").catch(() => {});
    })();
  }, [aboutView, version]);

  return (
    <section data-testid="about-tab">
      {aboutView === "whats-new" ? (
        <WhatsNew onBack={() => setAboutView("overview")} />
      ) : (
        <Overview version={version} updates={updates} onWhatsNew={() => setAboutView("whats-new")} />
      )}
    </section>
  );
}
