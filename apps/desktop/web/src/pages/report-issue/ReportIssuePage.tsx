import { Image as ImageIcon, X } from "@phosphor-icons/react";
import { useCallback, useEffect, useId, useRef, useState, type ChangeEvent } from "react";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { Input } from "@/components/ui/input";
import { Textarea } from "@/components/ui/textarea";
import { track } from "@/lib/analytics";
import { LIMITS, sendIssueReport, type IssueReportRequest } from "@/lib/api";
import {
  base64OfDataUrl,
  isBlank,
  isScreenshotType,
  issueReportBody,
  platformValue,
  SCREENSHOT_ACCEPT,
  SCREENSHOT_UNPREPARED,
  screenshotProblem,
  sizeLabel,
} from "@/pages/feedback/form-logic";
import { FormError, Spinner, SuccessView, useFormWindow, type FormStatus } from "@/pages/feedback/form-parts";
import { getVersion, invoke } from "@/shell";

interface Screenshot {
  readonly file: File;
  readonly previewUrl: string;
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("no text")));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

async function screenshotPayload(file: File): Promise<IssueReportRequest["screenshot"]> {
  const base64 = base64OfDataUrl(await readDataUrl(file));
  if (base64 === null || !isScreenshotType(file.type)) throw new Error("unreadable screenshot");
  return { mimeType: file.type, base64 };
}

/** The shell's recent log text; no logs when it has none or the collection fails. */
async function diagnosticLogs(): Promise<string | undefined> {
  try {
    const logs: unknown = await invoke("collect_diagnostic_logs");
    return typeof logs === "string" ? logs : undefined;
  } catch {
    return undefined;
  }
}

export function ReportIssuePage() {
  const [status, setStatus] = useState<FormStatus>("idle");
  const [summary, setSummary] = useState("");
  const [details, setDetails] = useState("");
  const [includeLogs, setIncludeLogs] = useState(true);
  const [screenshot, setScreenshotState] = useState<Screenshot | null>(null);
  const [error, setError] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const summaryInput = useRef<HTMLInputElement>(null);
  const shown = useRef<Screenshot | null>(null);
  const sending = useRef(false);
  const ids = useId();

  // Every preview URL is given back as soon as nothing shows it any more.
  const setScreenshot = useCallback((next: Screenshot | null) => {
    if (shown.current !== null) URL.revokeObjectURL(shown.current.previewUrl);
    shown.current = next;
    setScreenshotState(next);
  }, []);
  useEffect(() => () => setScreenshot(null), [setScreenshot]);

  const reset = useCallback(() => {
    sending.current = false;
    setStatus("idle");
    setSummary("");
    setDetails("");
    setIncludeLogs(true);
    setScreenshot(null);
    setError(null);
    if (fileInput.current !== null) fileInput.current.value = "";
    summaryInput.current?.focus();
  }, [setScreenshot]);
  const { hide, begin, finish } = useFormWindow({
    title: "Report Issue",
    showEvent: "report-issue-show",
    hideCommand: "hide_report_issue",
    reset,
  });

  const choose = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Clearing the chooser lets the same file be picked again after a removal or a refusal.
    event.target.value = "";
    setError(null);
    if (file === undefined) return;
    const problem = screenshotProblem(file);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setScreenshot({ file, previewUrl: URL.createObjectURL(file) });
  };

  const canSend = !isBlank(summary) && !isBlank(details) && status === "idle";

  const send = async () => {
    if (!canSend || sending.current) return;
    const current = begin();
    sending.current = true;
    setStatus("submitting");
    setError(null);
    let message: string | null;
    try {
      const [appVersion, logs, shot] = await Promise.all([
        getVersion().catch(() => undefined),
        includeLogs ? diagnosticLogs() : undefined,
        screenshot !== null ? screenshotPayload(screenshot.file) : undefined,
      ]);
      const body = issueReportBody({
        summary,
        details,
        appVersion,
        platform: platformValue(navigator.userAgent),
        logs,
        screenshot: shot,
      });
      const result = await sendIssueReport(body);
      message = result.ok ? null : result.message;
    } catch {
      message = SCREENSHOT_UNPREPARED;
    }
    if (!current()) return;
    sending.current = false;
    if (message === null) {
      track({ name: "issue_report_submitted" });
      setStatus("success");
      finish();
    } else {
      setStatus("idle");
      setError(message);
    }
  };

  if (status === "success") return <SuccessView text="Thanks for the report!" />;
  // What is being sent stays as it was sent: anything typed now would be
  // emptied with the sent form a moment later.
  const sendingNow = status === "submitting";

  return (
    <main data-slot="report-form" data-status={status} className="flex h-full flex-col gap-3.5 bg-surface p-5">
      <header className="flex flex-col gap-0.5">
        <h1 className="text-sm font-semibold text-ink">Report Issue</h1>
        <p className="text-xs text-ink-dim">Help us understand and reproduce the problem.</p>
      </header>
      <div className="flex flex-col gap-1.5">
        <label htmlFor={`${ids}-summary`} className="text-xs font-medium text-ink">
          Summary
        </label>
        <Input
          id={`${ids}-summary`}
          ref={summaryInput}
          autoFocus
          maxLength={LIMITS.issueSummary}
          placeholder="What went wrong?"
          readOnly={sendingNow}
          value={summary}
          onChange={(event) => setSummary(event.target.value)}
        />
      </div>
      <div className="flex min-h-20 flex-1 flex-col gap-1.5">
        <label htmlFor={`${ids}-details`} className="text-xs font-medium text-ink">
          Details
        </label>
        <Textarea
          id={`${ids}-details`}
          maxLength={LIMITS.issueDetails}
          placeholder="Steps to reproduce, and what you expected to happen"
          readOnly={sendingNow}
          value={details}
          onChange={(event) => setDetails(event.target.value)}
          className="min-h-20 flex-1"
        />
      </div>
      <input
        ref={fileInput}
        type="file"
        accept={SCREENSHOT_ACCEPT}
        hidden
        data-slot="screenshot-input"
        onChange={choose}
      />
      {screenshot === null ? (
        <div>
          <Button variant="secondary" size="sm" disabled={sendingNow} onClick={() => fileInput.current?.click()}>
            <ImageIcon aria-hidden />
            Add Screenshot
          </Button>
        </div>
      ) : (
        <div data-slot="screenshot" className="flex items-center gap-2.5">
          <img
            src={screenshot.previewUrl}
            alt="Selected screenshot preview"
            className="size-12 shrink-0 rounded-md border border-line object-cover"
          />
          <div className="flex min-w-0 flex-1 flex-col">
            <span className="truncate text-xs text-ink">{screenshot.file.name}</span>
            <span className="text-[10px] text-ink-dim">{sizeLabel(screenshot.file.size)}</span>
          </div>
          <Button
            variant="ghost"
            size="icon"
            aria-label="Remove screenshot"
            disabled={sendingNow}
            onClick={() => setScreenshot(null)}
          >
            <X aria-hidden />
          </Button>
        </div>
      )}
      <div className="flex flex-col gap-1">
        <label className="flex items-center gap-2 text-xs text-ink">
          <Checkbox
            checked={includeLogs}
            readOnly={sendingNow}
            onCheckedChange={(checked) => setIncludeLogs(checked)}
          />
          Include diagnostic logs
        </label>
        <p className="text-[10px] text-ink-dim">
          App activity and technical errors only, not your captured text or images.
        </p>
      </div>
      <FormError text={error} />
      <footer className="flex items-center justify-end gap-2">
        <Button variant="secondary" onClick={hide}>
          Cancel
        </Button>
        <Button disabled={!canSend} onClick={() => void send()}>
          {status === "submitting" && <Spinner />}
          Send Report
        </Button>
      </footer>
    </main>
  );
}
