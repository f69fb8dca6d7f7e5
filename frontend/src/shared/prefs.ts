// Every value the page keeps across restarts: the 13 local-storage keys with
// their read rules. Reads and writes are guarded: a storage failure reads as
// the default and a failed write is ignored.

export const PREF_KEYS = {
  uiLang: "km_ui_lang_v1",
  themeMode: "km_theme_mode_v1",
  serifProse: "km_serif_prose_v1",
  sidebarSearchScope: "km_sidebar_search_scope_v1",
  collapsedCaseGroups: "km_collapsed_case_groups_v1",
  readerPaneMode: "km_reader_pane_mode_v1",
  readerSplitPct: "km_reader_split_pct_v1",
  readerTransMode: "km_reader_trans_mode_v1",
  organizeSplitPct: "km_organize_split_pct_v1",
  chatWidth: "km_chat_width_v1",
  chatSendKey: "km_chat_send_key_v1",
  enterpriseFirmEnabled: "km_enterprise_firm_enabled_v1",
} as const;

/** The chat history key of one case (the thirteenth key). */
export const chatHistoryKey = (caseId: string) => `km_chat_v1_${caseId}`;

/** The stored text, or null when absent or storage fails. */
export function readRaw(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores a text; a failure is ignored. */
export function writeRaw(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* storage unavailable: nothing is remembered */
  }
}

/** Removes a key; a failure is ignored. */
export function removeRaw(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* ignored */
  }
}

function readChoice<T extends string>(key: string, choices: readonly T[], fallback: T): T {
  const v = readRaw(key);
  return v !== null && (choices as readonly string[]).includes(v) ? (v as T) : fallback;
}

function readRange(key: string, min: number, max: number, fallback: number): number {
  const v = readRaw(key);
  if (v === null || v.trim() === "") return fallback;
  const n = Number(v);
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}

function readJson<T>(key: string, ok: (v: unknown) => boolean, fallback: () => T): T {
  const v = readRaw(key);
  if (v === null) return fallback();
  try {
    const parsed: unknown = JSON.parse(v);
    return ok(parsed) ? (parsed as T) : fallback();
  } catch {
    return fallback();
  }
}

export type UiLang = "zh" | "en" | "ja";
export type ThemeMode = "light" | "dark";

export const prefs = {
  uiLang: () => readChoice<UiLang>(PREF_KEYS.uiLang, ["zh", "en", "ja"], "zh"),
  hasUiLang: () => readRaw(PREF_KEYS.uiLang) !== null,
  setUiLang: (v: UiLang) => writeRaw(PREF_KEYS.uiLang, v),

  themeMode: () => readChoice<ThemeMode>(PREF_KEYS.themeMode, ["light", "dark"], "light"),
  setThemeMode: (v: ThemeMode) => writeRaw(PREF_KEYS.themeMode, v),

  serifProse: () => readRaw(PREF_KEYS.serifProse) === "1",
  setSerifProse: (on: boolean) => writeRaw(PREF_KEYS.serifProse, on ? "1" : "0"),

  sidebarSearchScope: () => readChoice(PREF_KEYS.sidebarSearchScope, ["filename", "content"] as const, "filename"),
  setSidebarSearchScope: (v: "filename" | "content") => writeRaw(PREF_KEYS.sidebarSearchScope, v),

  collapsedCaseGroups: () =>
    readJson<Record<string, boolean>>(
      PREF_KEYS.collapsedCaseGroups,
      (v) => typeof v === "object" && v !== null && !Array.isArray(v),
      () => ({}),
    ),
  setCollapsedCaseGroups: (v: Record<string, boolean>) => writeRaw(PREF_KEYS.collapsedCaseGroups, JSON.stringify(v)),

  readerPaneMode: () => readChoice(PREF_KEYS.readerPaneMode, ["split", "image", "text"] as const, "split"),
  setReaderPaneMode: (v: "split" | "image" | "text") => writeRaw(PREF_KEYS.readerPaneMode, v),

  readerSplitPct: () => readRange(PREF_KEYS.readerSplitPct, 22, 78, 50),
  setReaderSplitPct: (v: number) => writeRaw(PREF_KEYS.readerSplitPct, v.toFixed(1)),

  readerTransMode: () => (readRaw(PREF_KEYS.readerTransMode) === "bilingual" ? "bilingual" : "translated"),
  setReaderTransMode: (v: "translated" | "bilingual") => writeRaw(PREF_KEYS.readerTransMode, v),

  organizeSplitPct: () => readRange(PREF_KEYS.organizeSplitPct, 28, 72, 50),
  setOrganizeSplitPct: (v: number) => writeRaw(PREF_KEYS.organizeSplitPct, v.toFixed(1)),

  chatWidth: () => readRange(PREF_KEYS.chatWidth, 320, 900, 430),
  setChatWidth: (v: number) => writeRaw(PREF_KEYS.chatWidth, String(Math.round(v))),

  /** The settings' `chat_send_key`, when it is one of the two, wins over the stored key. */
  chatSendKey: (settingsValue?: unknown): "enter" | "mod_enter" =>
    settingsValue === "enter" || settingsValue === "mod_enter"
      ? settingsValue
      : readChoice(PREF_KEYS.chatSendKey, ["enter", "mod_enter"] as const, "enter"),
  setChatSendKey: (v: "enter" | "mod_enter") => writeRaw(PREF_KEYS.chatSendKey, v),

  chatHistory: (caseId: string) => readJson<unknown[]>(chatHistoryKey(caseId), Array.isArray, () => []),
  setChatHistory: (caseId: string, messages: unknown[]) =>
    writeRaw(
      chatHistoryKey(caseId),
      JSON.stringify(messages.slice(-40).map((m) => (typeof m === "object" && m !== null ? { ...m, streaming: false } : m))),
    ),
  clearChatHistory: (caseId: string) => removeRaw(chatHistoryKey(caseId)),

  enterpriseFirmEnabled: () => readRaw(PREF_KEYS.enterpriseFirmEnabled) !== "0",
  setEnterpriseFirmEnabled: (on: boolean) => writeRaw(PREF_KEYS.enterpriseFirmEnabled, on ? "1" : "0"),
};
