import { useLayoutEffect, useRef, type ComponentProps } from "react";
import { Textarea } from "@/components/ui/textarea";

/** A text area that grows with its content instead of scrolling. */
export function AutoTextarea({ value, ref: outerRef, ...props }: ComponentProps<"textarea"> & { value: string }) {
  const inner = useRef<HTMLTextAreaElement | null>(null);
  useLayoutEffect(() => {
    const element = inner.current;
    if (element === null) return;
    element.style.height = "auto";
    element.style.height = `${element.scrollHeight + element.offsetHeight - element.clientHeight}px`;
  }, [value]);
  return (
    <Textarea
      ref={(element) => {
        inner.current = element;
        if (typeof outerRef === "function") outerRef(element);
        else if (outerRef) outerRef.current = element;
      }}
      value={value}
      {...props}
    />
  );
}
