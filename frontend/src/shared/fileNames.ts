// The pieces every proposed file name is made of: a case name made safe for
// any platform's file names, and the day's date stamp.

/** Characters no file name may hold on any of the platforms we run on. */
export const UNSAFE_NAME = /[\\/:*?"<>|]/gu;

/** A case name fit for a file name: unsafe characters as underscores, cut to `max` characters. */
export function safeCaseStem(name: string, max = 32): string {
  return [...name.replace(UNSAFE_NAME, "_")].slice(0, max).join("");
}

/** Today's UTC date as eight digits, e.g. 20260307. */
export function dateStamp(now: Date = new Date()): string {
  const y = now.getUTCFullYear();
  const m = String(now.getUTCMonth() + 1).padStart(2, "0");
  const d = String(now.getUTCDate()).padStart(2, "0");
  return `${y}${m}${d}`;
}
