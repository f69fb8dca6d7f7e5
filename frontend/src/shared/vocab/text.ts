// What every vocabulary table shares: a text in its three forms, the pick of
// one form by language (the current interface language when none is given),
// and lookups that only ever see a table's own keys.
import { getCurrentLang, pickText } from "../currentLang";
import type { UiLang } from "../prefs";

/** A text's Chinese, English and Japanese forms, in that order. */
export type Text3 = readonly [zh: string, en: string, ja: string];

export function say(t: Text3, lang: UiLang = getCurrentLang()): string {
  return pickText(lang, t[0], t[1], t[2]);
}

/** The entry of `key` in `table`, never an inherited property ("constructor", "__proto__"). */
export function own<V>(table: Readonly<Record<string, V>>, key: string): V | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** A stored code as the tables compare it: text trimmed; anything else empty. */
export function code(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}
