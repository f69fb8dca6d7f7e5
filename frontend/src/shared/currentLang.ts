// The interface language held once per page, so code outside components (the
// vocabulary label functions) can default to it; `applyLang` sets it.
import type { UiLang } from "./prefs";

let currentLang: UiLang = "zh";

/** The language last applied; label functions outside components default to it. */
export function getCurrentLang(): UiLang {
  return currentLang;
}

export function setCurrentLang(lang: UiLang): void {
  currentLang = lang;
}

/** Picks the form of a text for `lang`: English, Japanese, else Chinese. */
export function pickText(lang: string, zh: string, en: string, ja: string): string {
  return lang === "en" ? en : lang === "ja" ? ja : zh;
}
