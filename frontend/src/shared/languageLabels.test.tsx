// The vocabulary labels on the language value follow the interface language,
// inside the provider and outside it (bound to the module-level language).
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, installFakeStorage } from "./fakeBridge";
import { applyLang, LanguageProvider, useLanguage } from "./language";

function Labels() {
  const l = useLanguage();
  return (
    <>
      {[l.docTypeLabel("contract"), l.sectionTitle(""), l.timelineEventTypeLabel("payment"), l.pendingCategoryLabel(null), l.redactionCategoryLabel("phone")].join("|")}
    </>
  );
}

beforeEach(() => {
  (globalThis as { document?: unknown }).document = { documentElement: { lang: "" }, title: "" };
  installFakeBridge();
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  delete (globalThis as { document?: unknown }).document;
});

describe("labels on the language value", () => {
  it.each([
    ["zh", "合同协议|正文段落|资金往来|全部类别|手机号 / 电话"],
    ["en", "Contract|Paragraph|Payment|All Categories|Phone Number"],
    ["ja", "契約・合意書|本文ブロック|資金移動・支払|全カテゴリ|電話番号"],
  ])("in the provider, stored %s", (lang, want) => {
    installFakeStorage({ km_ui_lang_v1: lang });
    expect(renderToStaticMarkup(<LanguageProvider><Labels /></LanguageProvider>)).toBe(want);
  });

  it("outside the provider, in the language last applied", () => {
    applyLang("en");
    expect(renderToStaticMarkup(<Labels />)).toBe("Contract|Paragraph|Payment|All Categories|Phone Number");
    applyLang("zh");
  });
});
