import { useEffect, useState } from "react";
import { cn } from "@/lib/cn";
import { Tooltip, TooltipContent, TooltipTrigger } from "./tooltip";

/** A reply's label pill; when the label is cut, hovering shows all of it. */
export function LabelBadge({ label, className }: { label: string; className?: string }) {
  const [element, setElement] = useState<HTMLSpanElement | null>(null);
  const [cut, setCut] = useState(false);

  useEffect(() => {
    if (element === null) return;
    const measure = () => setCut(element.scrollWidth > element.clientWidth + 1);
    const resizes = new ResizeObserver(measure);
    resizes.observe(element);
    measure();
    return () => resizes.disconnect();
  }, [element, label]);

  return (
    <Tooltip disabled={!cut}>
      <TooltipTrigger
        render={
          <span
            ref={setElement}
            className={cn(
              "block max-w-[45%] min-w-0 truncate rounded-sm bg-brand/15 px-1.5 py-0.5 text-[10px] font-semibold tracking-wider text-brand uppercase",
              className,
            )}
          />
        }
      >
        {label}
      </TooltipTrigger>
      {cut && <TooltipContent className="max-w-64 break-words">{label}</TooltipContent>}
    </Tooltip>
  );
}
