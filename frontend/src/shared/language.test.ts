// Language normalisation, its application to the document and the window
// title, the start rule against the settings, and the platform wording.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { applyLang, brandTitle, getCurrentLang, nextLang, normalizeLang, pickText, reconcileStartLang } from "./language";
import { fileManagerName, modKeyLabel, pagePlatform, shortcutLabel } from "./platform";

beforeEach(() => {
  (globalThis as { document?: unknown }).document = { documentElement: { lang: "" }, title: "" };
});
afterEach(() => {
  delete (globalThis as { document?: unknown }).document;
  delete (globalThis as { window?: unknown }).window;
});

describe("interface language", () => {
  it.each([
    ["en", "en"], [" EN-us ", "en"], ["english", "zh"], ["ja", "ja"], ["JP", "ja"], ["ja-JP", "ja"],
    ["fr", "zh"], ["", "zh"], [null, "zh"], [42, "zh"], ["zh-TW", "zh"],
  ])("normalises %j to %s", (v, want) => expect(normalizeLang(v)).toBe(want));

  it("titles and picks texts by language", () => {
    expect([brandTitle("en"), brandTitle("ja"), brandTitle("zh"), brandTitle("xx")]).toEqual([
      "kESTRELmOUND", "kESTRELmOUND / ケストレルマウンド", "kESTRELmOUND / 隼丘", "kESTRELmOUND / 隼丘",
    ]);
    expect(["zh", "en", "ja"].map((l) => pickText(l, "中", "E", "日"))).toEqual(["中", "E", "日"]);
    expect([nextLang("zh"), nextLang("en"), nextLang("ja")]).toEqual(["en", "ja", "zh"]);
  });

  it("applying a language sets the document language and title and retitles the window", async () => {
    const { calls } = installFakeBridge();
    applyLang("ja");
    expect(getCurrentLang()).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(document.title).toBe("kESTRELmOUND / ケストレルマウンド");
    expect(calls).toEqual([{ command: "__km.window.set_title", args: { title: "kESTRELmOUND / ケストレルマウンド" } }]);
    applyLang("zh");
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  it("a failed window retitle is ignored", async () => {
    installFakeBridge(() => {
      throw "no window";
    });
    expect(() => applyLang("en")).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(document.title).toBe("kESTRELmOUND");
  });

  it.each([
    ["nothing stored, settings ja-JP: adopt ja", false, "zh", "ja-JP", { adopt: "ja" }],
    ["nothing stored, settings agree", false, "zh", "zh", {}],
    ["stored en, settings zh: tell the back end en", true, "en", "zh", { tellBackend: "en" }],
    ["stored EN read as zh, settings en: tell zh", true, "zh", "en", { tellBackend: "zh" }],
    ["stored, settings differ only in case: still told", true, "en", "EN", { tellBackend: "en" }],
    ["stored and equal", true, "ja", "ja", {}],
  ])("%s", (_n, stored, current, fromSettings, want) => {
    expect(reconcileStartLang(stored as boolean, current as "zh", fromSettings)).toEqual(want);
  });
});

describe("platform wording", () => {
  it("names the file manager and the modifier by platform, Linux as the plain form", () => {
    const win = pagePlatform("Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    const mac = pagePlatform("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    const lin = pagePlatform("Mozilla/5.0 (X11; Linux x86_64)");
    expect([fileManagerName(win)[0], fileManagerName(mac)[1], fileManagerName(lin)[0], fileManagerName(lin)[1]]).toEqual([
      "资源管理器", "Finder", "文件管理器", "the file manager",
    ]);
    // The reveal button's wording, as the views build it from the name.
    const reveal = (p: typeof win) => { const fm = fileManagerName(p); return [`在${fm[0]}中显示`, `Show in ${fm[1]}`, `${fm[2]}で表示`]; };
    expect([reveal(win), reveal(mac), reveal(lin)]).toEqual([
      ["在资源管理器中显示", "Show in Explorer", "エクスプローラーで表示"],
      ["在访达中显示", "Show in Finder", "Finderで表示"],
      ["在文件管理器中显示", "Show in the file manager", "ファイルマネージャーで表示"],
    ]);
    expect([modKeyLabel(win), modKeyLabel(mac), modKeyLabel(lin)]).toEqual(["Ctrl", "⌘", "Ctrl"]);
    // A tooltip's shortcut: "⌘B" on a Mac, "Ctrl+B" elsewhere (never "CtrlB").
    expect([shortcutLabel("b", win), shortcutLabel("B", mac), shortcutLabel("k", lin)]).toEqual(["Ctrl+B", "⌘B", "Ctrl+K"]);
  });
});
