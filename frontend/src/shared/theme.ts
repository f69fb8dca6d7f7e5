// The colour theme and the prose font on the document element. Applied from
// the stored preferences before the first render (a stored dark theme must
// never paint a light frame first) and again on every change.
import type { ThemeMode } from "./prefs";

export function applyTheme(mode: ThemeMode, root: Element = document.documentElement): void {
  root.classList.toggle("dark", mode === "dark");
}

export function applySerif(on: boolean, root: Element = document.documentElement): void {
  root.classList.toggle("km-serif", on);
}
