// The evidence and analysis labels by behaviour: every menu key has a label in
// each language, codes are trimmed, and each table falls back its own way
// (to "other", to the code itself, to a fixed default).
import { describe, expect, it } from "vitest";
import {
  ANOMALY_TYPES, anomalyViewTexts, docTypeLabel, docTypeMenuOrder, pendingCategories, pendingCategoryLabel,
  redactionCategories, redactionCategoryLabel, sectionAccent, sectionTitle, securityLevelLabel, securityLevelOptions,
  timelineEventTypeLabel, timelineTypeFilters,
} from "./evidence";
import { PRACTICE_AREAS } from "./legal";

const LANGS = ["zh", "en", "ja"] as const;
const han = /[\u4e00-\u9fff]/;

describe("labels of every menu key", () => {
  const tables: [string, readonly string[], (k: string, l: "zh" | "en" | "ja") => string][] = [
    ["document types", docTypeMenuOrder, docTypeLabel],
    ["timeline filters", [...new Set(PRACTICE_AREAS.flatMap((a) => timelineTypeFilters(a)))], timelineEventTypeLabel],
    ["pending categories", pendingCategories, pendingCategoryLabel],
    ["redaction categories", redactionCategories, redactionCategoryLabel],
  ];
  it.each(tables)("%s: a distinct label per key, none of them the code, English free of Chinese", (_n, keys, label) => {
    for (const lang of LANGS) {
      const labels = keys.map((k) => label(k, lang));
      expect(labels.some((l, i) => l === keys[i]), lang).toBe(false);
      expect(new Set(labels).size, lang).toBe(keys.length);
      if (lang === "en") expect(labels.filter((l) => han.test(l))).toEqual([]);
    }
  });

  it("orders the document types as every type menu does, twelve in all", () => {
    expect(docTypeMenuOrder).toHaveLength(12);
    expect(docTypeMenuOrder[0]).toBe("pleading");
    expect(docTypeMenuOrder[docTypeMenuOrder.length - 1]).toBe("other");
  });
});

describe("fallbacks", () => {
  it.each([
    ["docTypeLabel, trailing space", () => docTypeLabel("contract ", "zh"), "合同协议"],
    ["docTypeLabel, unknown", () => docTypeLabel("memo", "zh"), "综合材料"],
    ["docTypeLabel, missing", () => docTypeLabel(undefined, "en"), "General Document"],
    ["docTypeLabel, an inherited name", () => docTypeLabel("constructor", "zh"), "综合材料"],
    ["sectionTitle, unknown key", () => sectionTitle("timeline_note", "zh"), "timeline_note"],
    ["sectionTitle, empty key", () => sectionTitle("", "zh"), "正文段落"],
    ["sectionTitle, blank key", () => sectionTitle("  ", "ja"), "本文ブロック"],
    ["sectionTitle, known", () => sectionTitle("stamp_signature", "en"), "Seals & Signatures"],
    ["timelineEventTypeLabel, missing", () => timelineEventTypeLabel(null, "zh"), "全部事件"],
    ["timelineEventTypeLabel, an inherited name", () => timelineEventTypeLabel("toString", "en"), "toString"],
    ["pendingCategoryLabel, missing", () => pendingCategoryLabel(undefined, "en"), "All Categories"],
    ["pendingCategoryLabel, unknown", () => pendingCategoryLabel("blurred", "ja"), "blurred"],
    ["redactionCategoryLabel, missing", () => redactionCategoryLabel(undefined, "zh"), "自定义词条"],
    ["redactionCategoryLabel, unknown", () => redactionCategoryLabel(" plate_no ", "zh"), "plate_no"],
  ])("%s", (_n, run, want) => expect(run()).toBe(want));

  it("shows an unknown event type as itself in all three languages", () => {
    expect(LANGS.map((l) => timelineEventTypeLabel("arrest", l))).toEqual(["arrest", "arrest", "arrest"]);
  });

  it("gives a block card of an unknown section the plain accent", () => {
    expect(sectionAccent("unknown")).toBe(sectionAccent(null));
    expect(sectionAccent(" table ")).not.toBe(sectionAccent(null));
  });
});

describe("timeline filters", () => {
  it("an unknown area gets the general list; no list holds 'other' and each starts with 'all'", () => {
    expect(timelineTypeFilters("labor")).toEqual(timelineTypeFilters("general"));
    for (const a of PRACTICE_AREAS) {
      expect(timelineTypeFilters(a)).not.toContain("other");
      expect(timelineTypeFilters(a)[0]).toBe("all");
    }
    expect(timelineTypeFilters(" Criminal ")[1]).toBe("investigation");
  });
});

describe("anomaly view texts", () => {
  it("has three variants by area, and the same type labels in each", () => {
    const title = (a: string) => anomalyViewTexts(a, "en").headerTitle;
    expect(title("civil")).toBe("Cross-Evidence Contradictions & Proof Gaps");
    expect(title("administrative")).toBe(title("general"));
    expect(title("criminal")).not.toBe(title("civil"));
    expect(title("non_litigation")).not.toBe(title("criminal"));
    for (const lang of LANGS) {
      const labels = PRACTICE_AREAS.map((a) => JSON.stringify(anomalyViewTexts(a, lang).typeLabels));
      expect(new Set(labels).size).toBe(1);
      expect(Object.keys(anomalyViewTexts("civil", lang).typeLabels)).toEqual([...ANOMALY_TYPES]);
      const t = anomalyViewTexts("criminal", lang);
      expect([t.headerSubtitle, t.noteLabel, t.notePlaceholder, t.confirmBtnLabel].every((s) => s.length > 0)).toBe(true);
    }
  });
});

describe("security levels", () => {
  it("offers the four levels in order, with the dialogs' own texts", () => {
    expect(securityLevelOptions("new", "en").map((o) => o.id)).toEqual(["saas", "byok", "local_only", "on_premise"]);
    expect(securityLevelOptions("edit", "en")[1].label).toBe("BYOK Own Cloud API Key");
    expect(securityLevelOptions("new", "zh")[1].label).toBe("BYOK 自备 Key（支持 DeepSeek / 阿里云百炼 / OpenAI）");
    expect(securityLevelOptions("new", "zh")[0].label).toBe(securityLevelOptions("edit", "zh")[0].label);
    for (const d of ["new", "edit"] as const) expect(securityLevelOptions(d, "en").filter((o) => han.test(o.label))).toEqual([]);
  });
  it("labels a stored level, trimmed and in any case; an unknown one as its code", () => {
    expect(securityLevelLabel(" LOCAL_ONLY ", "en")).toBe("LOCAL_ONLY Air-Gapped (Disables external MCP)");
    expect(securityLevelLabel("classified", "en")).toBe("CLASSIFIED");
  });
});
