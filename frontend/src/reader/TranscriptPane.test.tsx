// @vitest-environment jsdom
// The transcript as rendered: doubtful readings become chips and hits marks
// inside paragraphs, list items, cells and quotations, never HTML; the block
// cards, the translated and bilingual views, the pending items' buttons, and
// the pane scrolled to the page's first hit.
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { testPage } from "../shared/testPage";
import { LanguageProvider } from "../shared/language";
import { Markdown } from "../shared/Markdown";
import type { PageBlock, PendingVerification } from "../shared/records";
import { highlightWithUncertainty, transcriptComponents } from "./highlight";
import { TranscriptPane, type TranscriptPaneProps } from "./TranscriptPane";

const zh = (a: string) => a;
const count = (html: string, needle: string) => html.split(needle).length - 1;

describe("uncertainty marking", () => {
  it("marks chips and hits as elements around plain text", () => {
    const html = renderToStaticMarkup(<p>{highlightWithUncertainty("借款<b>5万</b>[无法辨认]借款", "借款", zh)}</p>);
    expect(count(html, "data-km-uncertain")).toBe(1);
    expect(count(html, "<mark")).toBe(2);
    expect(html).toContain("&lt;b&gt;5万&lt;/b&gt;");
    expect(html).toContain("VLM 标记为无法辨认或存疑");
  });

  it("reaches paragraphs, list items, table cells and quotations of rendered Markdown, and tables scroll", () => {
    const md = ["第一段[无法辨认]", "", "- 条目（存疑：甲）", "", "> 引文[模糊]", "", "| 列 |", "|---|", "| 格[illegible] |", "", "`代码[无法辨认]`"].join("\n");
    const html = renderToStaticMarkup(<Markdown text={md} components={transcriptComponents("条目", zh)} />);
    expect(count(html, "data-km-uncertain")).toBe(4 + 1); // the code span's text is a child of a paragraph too
    expect(count(html, "data-km-hit")).toBe(1);
    // As wide as its cells need, padded cells wrapping where words end.
    expect(html).toMatch(/<div class="km-table-scroll[^"]*"><table class="w-max min-w-full[^"]*">/);
    expect(html).toMatch(/<td class="[^"]*px-2 py-1[^"]*break-keep[^"]*">/);
    expect(html).not.toContain("<script");
  });
});

const block = (id: string, section: string | null, text: string, extra: Partial<PageBlock> = {}): PageBlock => ({
  block_id: id, block_index: Number(id.slice(-1)), section_key: section, block_type: "paragraph", content_text: text, content_markdown: "", bbox: null,
  timestamp_start_ms: null, timestamp_end_ms: null, ...extra,
});
const item = (id: string, status: string, category = "low_confidence"): PendingVerification => ({
  id, case_id: "case_1", doc_id: "doc_1", doc_title: null, page_id: "page_1", seq_page_num: 1, printed_page_label: null, overprint_num: null,
  image_rel_path: null, block_id: null, section_key: null, item_category: category, prompt_message: `核对 ${id}`, status, lawyer_note: status === "confirmed" ? "已核" : null,
  verified_at: null, block_excerpt: null,
});
const noop = () => undefined;
const base: TranscriptPaneProps = {
  blocks: [block("blk_1", "verbatim_text", "借款合同 Loan"), block("blk_2", null, "录音", { timestamp_start_ms: 65_000, timestamp_end_ms: 3_700_000 })],
  pending: [],
  highlightTerm: null,
  translation: { target: "orig", map: {}, complete: false, model: null, translating: false, error: null },
  transMode: "translated",
  advancedMode: false,
  pendingBusy: new Set(),
  pendingError: null,
  onChooseTarget: noop, onTranslate: noop, onTransMode: noop, onClearHighlight: noop, onOpenComputeSettings: noop, onSetPending: noop,
};
const render = (p: Partial<TranscriptPaneProps>) => renderToStaticMarkup(<LanguageProvider><TranscriptPane {...base} {...p} /></LanguageProvider>);

describe("the transcript pane", () => {
  it("rings the blocks holding the term and shows block times", () => {
    const html = render({ highlightTerm: "loan" });
    expect(count(html, 'data-hit="1"')).toBe(1);
    expect(html).toContain("已高亮检索词：");
    expect(html).toContain("01:05 – 01:01:40");
    expect(html).toMatch(/data-block-id="blk_2"[\s\S]*?<span class="font-medium">paragraph<\/span>/); // no section key: the block type
  });

  it("shows a translation alone, or beside the faded original", () => {
    const translation = { target: "en" as const, map: { blk_1: "Loan contract" }, complete: true, model: "qwen", translating: false, error: null };
    const alone = render({ translation });
    expect(alone).toContain("Loan contract");
    expect(alone).not.toContain("借款合同 Loan");
    expect(alone).toContain("录音"); // a block without a translation keeps its text
    const both = render({ translation, transMode: "bilingual" });
    expect(both).toContain("借款合同 Loan");
    expect(both).toContain("English Translation");
    expect(render({ translation: { ...translation, complete: false } })).toContain("翻译本页");
    expect(render({ translation: { ...translation, error: "尚未配置可用对话/翻译模型" } })).toContain("算力设置");
  });

  it("offers confirm and ignore only for pending items, disabled while their update runs", () => {
    const html = render({ pending: [item("pv_1", "pending"), item("pv_2", "confirmed"), item("pv_3", "pending", "stamp_overlap")], pendingBusy: new Set(["pv_3"]) });
    expect(html).toContain("本页待人工核对项");
    expect(count(html, 'data-action="confirm"')).toBe(2);
    expect(html).toMatch(/data-pending-id="pv_3"[\s\S]*?data-action="confirm" disabled=""/);
    expect(html).not.toMatch(/data-pending-id="pv_1"[\s\S]*?data-action="confirm" disabled=""[\s\S]*?data-pending-id="pv_2"/);
    expect(html).toContain("印章压字");
    expect(html).toContain("律师批注：");
  });

  it("says when a page has no blocks, and then offers no translation", () => {
    const html = render({ blocks: [] });
    expect(html).toContain("本页暂无结构化文本切片。");
    expect(html).not.toContain("km-translate-bar");
  });
});

describe("the transcript pane at a search hit", () => {
  afterEach(() => vi.restoreAllMocks());

  it("scrolls the page's first hit, 3,900 px down, to a third of the pane", () => {
    const page = testPage();
    // jsdom lays nothing out: the pane is 600 px high at the top of the
    // screen, every mark 3,900 px below it.
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.hasAttribute("data-km-hit") ? 3900 : 0;
      return { top, bottom: top + 20, left: 0, right: 0, width: 0, height: 20, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    const blocks = [block("blk_1", "verbatim_text", "进货明细"), block("blk_2", "table", "| 货号 | 品名 |\n|---|---|\n| 12346 | 货物12345 |")];
    page.renderNow(<TranscriptPane {...base} blocks={blocks} highlightTerm="货物12345" />);
    const pane = page.host.querySelector<HTMLElement>("#km-transcript")!;
    expect(pane.querySelectorAll("[data-km-hit]")).toHaveLength(1);
    expect(pane.scrollTop).toBe(3700);
    // The lawyer scrolls away; the same page and term leave the pane where it is.
    pane.scrollTop = 0;
    page.renderNow(<TranscriptPane {...base} blocks={blocks} highlightTerm="货物12345" />);
    expect(pane.scrollTop).toBe(0);
    page.unmount();
  });
});
