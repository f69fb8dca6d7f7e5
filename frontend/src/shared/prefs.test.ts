// The stored preferences: each key's read rule, its stored form, and a page
// that starts with storage unavailable.
import { afterEach, describe, expect, it } from "vitest";
import { installFakeStorage } from "./fakeBridge";
import { chatHistoryKey, PREF_KEYS, prefs } from "./prefs";

afterEach(() => {
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

describe("stored preferences", () => {
  it("names twelve fixed keys plus the per-case chat key, each ending in a version mark", () => {
    const keys = [...Object.values(PREF_KEYS), chatHistoryKey("c1")];
    expect(new Set(keys).size).toBe(13);
    for (const k of Object.values(PREF_KEYS)) expect(k).toMatch(/^km_.*_v1$/);
    expect(chatHistoryKey("c1")).toBe("km_chat_v1_c1");
  });

  it.each([
    ["km_ui_lang_v1", "en", () => prefs.uiLang(), "en"],
    ["km_ui_lang_v1", "EN", () => prefs.uiLang(), "zh"],
    ["km_ui_lang_v1", "ja", () => prefs.uiLang(), "ja"],
    ["km_theme_mode_v1", "dark", () => prefs.themeMode(), "dark"],
    ["km_theme_mode_v1", "Dark", () => prefs.themeMode(), "light"],
    ["km_serif_prose_v1", "1", () => prefs.serifProse(), true],
    ["km_serif_prose_v1", "true", () => prefs.serifProse(), false],
    ["km_sidebar_search_scope_v1", "content", () => prefs.sidebarSearchScope(), "content"],
    ["km_sidebar_search_scope_v1", "all", () => prefs.sidebarSearchScope(), "filename"],
    ["km_collapsed_case_groups_v1", '{"甲":true,"__ungrouped__":false}', () => prefs.collapsedCaseGroups(), { 甲: true, __ungrouped__: false }],
    ["km_collapsed_case_groups_v1", "{not json", () => prefs.collapsedCaseGroups(), {}],
    ["km_collapsed_case_groups_v1", "[1]", () => prefs.collapsedCaseGroups(), {}],
    ["km_reader_pane_mode_v1", "image", () => prefs.readerPaneMode(), "image"],
    ["km_reader_pane_mode_v1", "both", () => prefs.readerPaneMode(), "split"],
    ["km_reader_split_pct_v1", "22", () => prefs.readerSplitPct(), 22],
    ["km_reader_split_pct_v1", "80", () => prefs.readerSplitPct(), 50],
    ["km_reader_split_pct_v1", "wide", () => prefs.readerSplitPct(), 50],
    ["km_reader_trans_mode_v1", "bilingual", () => prefs.readerTransMode(), "bilingual"],
    ["km_reader_trans_mode_v1", "x", () => prefs.readerTransMode(), "translated"],
    ["km_organize_split_pct_v1", "72", () => prefs.organizeSplitPct(), 72],
    ["km_organize_split_pct_v1", "27.9", () => prefs.organizeSplitPct(), 50],
    ["km_chat_width_v1", "900", () => prefs.chatWidth(), 900],
    ["km_chat_width_v1", "300", () => prefs.chatWidth(), 430],
    ["km_chat_width_v1", "", () => prefs.chatWidth(), 430],
    ["km_chat_send_key_v1", "mod_enter", () => prefs.chatSendKey(), "mod_enter"],
    ["km_chat_send_key_v1", "mod_enter", () => prefs.chatSendKey("enter"), "enter"],
    ["km_chat_send_key_v1", "shift", () => prefs.chatSendKey("bogus"), "enter"],
    ["km_chat_v1_c1", "[{\"role\":\"user\"}]", () => prefs.chatHistory("c1"), [{ role: "user" }]],
    ["km_chat_v1_c1", "{}", () => prefs.chatHistory("c1"), []],
    ["km_enterprise_firm_enabled_v1", "0", () => prefs.enterpriseFirmEnabled(), false],
    ["km_enterprise_firm_enabled_v1", "no", () => prefs.enterpriseFirmEnabled(), true],
  ])("%s stored %j reads as expected", (key, stored, read, expected) => {
    installFakeStorage({ [key]: stored });
    expect(read()).toEqual(expected);
  });

  it("reads defaults when nothing is stored", () => {
    installFakeStorage();
    expect([prefs.uiLang(), prefs.themeMode(), prefs.serifProse(), prefs.readerSplitPct(), prefs.chatWidth(), prefs.enterpriseFirmEnabled()]).toEqual([
      "zh", "light", false, 50, 430, true,
    ]);
    expect(prefs.hasUiLang()).toBe(false);
  });

  it("writes the stored forms", () => {
    const m = installFakeStorage();
    prefs.setReaderSplitPct(33.333);
    prefs.setChatWidth(512.6);
    prefs.setSerifProse(true);
    prefs.setEnterpriseFirmEnabled(false);
    prefs.setChatHistory("c9", Array.from({ length: 45 }, (_, i) => ({ i, streaming: true })));
    expect(m.get("km_reader_split_pct_v1")).toBe("33.3");
    expect(m.get("km_chat_width_v1")).toBe("513");
    expect(m.get("km_serif_prose_v1")).toBe("1");
    expect(m.get("km_enterprise_firm_enabled_v1")).toBe("0");
    const chat = JSON.parse(m.get("km_chat_v1_c9")!);
    expect(chat).toHaveLength(40);
    expect(chat[0]).toEqual({ i: 5, streaming: false });
    prefs.clearChatHistory("c9");
    expect(m.has("km_chat_v1_c9")).toBe(false);
  });

  it("with storage unavailable every read is its default and writes are ignored", () => {
    installFakeStorage({ km_ui_lang_v1: "en" }, true);
    expect(() => prefs.setThemeMode("dark")).not.toThrow();
    expect([prefs.uiLang(), prefs.themeMode(), prefs.serifProse(), prefs.hasUiLang()]).toEqual(["zh", "light", false, false]);
  });
});
