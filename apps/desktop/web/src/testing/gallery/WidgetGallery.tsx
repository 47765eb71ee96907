import { Gear } from "@phosphor-icons/react";
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/checkbox";
import { GoogleSignInButton } from "@/components/ui/google-sign-in-button";
import { Input } from "@/components/ui/input";
import { Kbd } from "@/components/ui/kbd";
import { LabelBadge } from "@/components/ui/label-badge";
import { Logo, LogoMark } from "@/components/ui/logo";
import { Skeleton } from "@/components/ui/skeleton";
import { Textarea } from "@/components/ui/textarea";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/tooltip";
import { usePageReducedMotion } from "@/lib/reduced-motion";
import { formatShortcut } from "@/lib/shortcut";
import { scrollFadeMask, useScrollFade } from "@/lib/use-scroll-fade";

function FadeList({ id, count }: { id: string; count: number }) {
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  const fade = useScrollFade(element);
  return (
    <div
      ref={setElement}
      data-testid={id}
      data-fade-top={fade.fadeTop}
      data-fade-bottom={fade.fadeBottom}
      className="h-24 w-40 overflow-y-auto rounded-md border border-line"
      style={scrollFadeMask(fade)}
    >
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="h-6 px-2 text-sm">
          Item {i + 1}
        </div>
      ))}
    </div>
  );
}

export function WidgetGallery() {
  const [checked, setChecked] = useState(false);
  const [items, setItems] = useState(2);
  const reducedMotion = usePageReducedMotion();
  return (
    <main className="flex flex-col gap-3 bg-surface p-4 text-ink" data-reduced-motion={reducedMotion}>
      <div className="flex items-center gap-2">
        <Logo />
        <LogoMark size={32} />
        <LogoMark size={32} variant="light" />
      </div>
      <div className="flex flex-wrap gap-2">
        <Button>Default</Button>
        <Button variant="secondary">Secondary</Button>
        <Button variant="outline">Outline</Button>
        <Button variant="ghost">Ghost</Button>
        <Button variant="destructive" size="sm">
          Delete
        </Button>
        <Button variant="ghost" size="icon" aria-label="Settings">
          <Gear />
        </Button>
        <Button disabled>Disabled</Button>
      </div>
      <div className="flex items-center gap-2 text-sm">
        <Kbd>{formatShortcut("ctrl+alt+r")}</Kbd>
        <label className="flex items-center gap-2">
          <Checkbox data-testid="checkbox" checked={checked} onCheckedChange={setChecked} />
          Paste on copy
        </label>
        <span data-testid="checked">{String(checked)}</span>
        <Tooltip>
          <TooltipTrigger render={<Button variant="outline" size="sm" />}>Hover me</TooltipTrigger>
          <TooltipContent>A tip</TooltipContent>
        </Tooltip>
      </div>
      <div data-testid="badge-row-wide" className="flex w-96 items-center gap-2 text-sm">
        <LabelBadge label="Casual" />
        <span>fits</span>
      </div>
      <div data-testid="badge-row-narrow" className="flex w-44 items-center gap-2 text-sm">
        <LabelBadge label="Warm and slightly apologetic" />
        <span className="truncate">cut</span>
      </div>
      <Input placeholder="Your email" />
      <Textarea placeholder="Your draft" rows={2} />
      <Skeleton className="h-6 w-48" />
      <GoogleSignInButton />
      <div className="flex gap-3">
        <FadeList id="long-list" count={20} />
        <FadeList id="short-list" count={items} />
        <Button size="sm" onClick={() => setItems((n) => n + 10)} data-testid="grow">
          Grow
        </Button>
      </div>
    </main>
  );
}
