// A test page that puts the account pieces together the way the real pages
// do: sign-in with its failure message, the tone menu, an external link, and
// a streamed generation rendered as it arrives.
import "@/styles/app.css";
import { useEffect, useState } from "react";
import { ExternalLink } from "@/components/external-link";
import { SignInFailureMessage } from "@/components/sign-in-failure-message";
import { ToneSelect } from "@/components/tone-select";
import { streamGeneration } from "@/lib/api/client";
import type { ApiError } from "@/lib/api/contract";
import { getAccessToken, signOut } from "@/lib/auth/client";
import { signIn, toSignInFailure, type SignInAttempt, type SignInFailure } from "@/lib/auth/sign-in";
import { mountPage } from "@/lib/mount-page";
import { TERMS_URL } from "@/lib/terms";
import type { CustomTone, ToneId } from "@/lib/tones";

interface Reply {
  label?: string;
  text: string;
  done: boolean;
}

function AccountLab() {
  const [tone, setTone] = useState<ToneId>("my-voice");
  const [customTones, setCustomTones] = useState<CustomTone[]>([]);
  const [failure, setFailure] = useState<SignInFailure | null>(null);
  const [replies, setReplies] = useState<Reply[]>([]);
  const [apiError, setApiError] = useState<ApiError | null>(null);
  const [finished, setFinished] = useState<string>("");

  useEffect(() => {
    let attempt: SignInAttempt | null = null;
    const lab = {
      startSignIn: (selectAccount = false) => {
        setFailure(null);
        attempt = signIn({ selectAccount });
      },
      cancelSignIn: () => attempt?.cancel(),
      finishSignIn: async () => {
        try {
          await attempt?.done;
          return null;
        } catch (error) {
          const result = toSignInFailure(error);
          setFailure(result);
          return result;
        }
      },
      signOut,
      accessToken: getAccessToken,
      setCustomTones,
      generate: async () => {
        setReplies([]);
        setApiError(null);
        setFinished("");
        const update = (index: number, change: (reply: Reply) => Reply) =>
          setReplies((all) => {
            const next = [...all];
            next[index] = change(next[index] ?? { text: "", done: false });
            return next;
          });
        try {
          await streamGeneration(
            "suggest",
            { images: [{ base64: "iVBORw0KGgo=", mediaType: "image/png" }] },
            {
              onItemStart: ({ index, label }) => update(index, (reply) => ({ ...reply, label })),
              onItemDelta: ({ index, text }) => update(index, (reply) => ({ ...reply, text: reply.text + text })),
              onItemDone: ({ index }) => update(index, (reply) => ({ ...reply, done: true })),
              onError: setApiError,
            },
            new AbortController().signal,
          );
          setFinished("ended");
        } catch (error) {
          setFinished(`failed: ${error instanceof Error ? error.message : String(error)}`);
        }
      },
    };
    Reflect.set(window, "__account", lab);
  }, []);

  return (
    <main className="flex flex-col items-start gap-3 p-4">
      <ToneSelect value={tone} customTones={customTones} onChange={setTone} />
      <output data-testid="tone">{tone}</output>
      <ExternalLink label="Terms of Service" url={TERMS_URL} />
      {failure !== null && <SignInFailureMessage failure={failure} />}
      <ol data-testid="replies">
        {replies.map((reply, index) => (
          <li key={index} data-done={reply.done}>
            {reply.label !== undefined && <b>{reply.label}: </b>}
            {reply.text}
          </li>
        ))}
      </ol>
      {apiError !== null && (
        <p data-testid="api-error" data-code={apiError.code} data-retryable={apiError.retryable}>
          {apiError.message}
        </p>
      )}
      <output data-testid="finished">{finished}</output>
    </main>
  );
}

mountPage(<AccountLab />);
