import { twMerge, type ClassNameValue } from "tailwind-merge";

/** Joins class lists, letting later Tailwind classes override earlier ones. */
export function cn(...classes: ClassNameValue[]): string {
  return twMerge(...classes);
}
