// @vitest-environment jsdom
// The search view's content search in the browser host, whose answer streams
// in: the hit count is shown as soon as the answer's head arrives, while the
// hit list still says it is searching (a large case's hits come a second or
// more later), then the hits replace that.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { EvidenceSidebar } from "./EvidenceSidebar";

let page: TestPage;
// The rest of the streamed answer, sent when the test says.
let sendRest: () => void;

const head = '{"ok":{"case_id":"case_1","query":"违约金","effective_mode":"fts5_trigram","total_hits":2,"hits":[';
const hit = (id: string) =>
  JSON.stringify({
    block_id: id, doc_id: "d1", doc_title: "借款合同", doc_type: "contract", seq_page_num: 1, printed_page_label: null,
    overprint_num: null, image_rel_path: null, section_key: "verbatim_text", block_type: "paragraph", bm25_score: -1.5,
    semantic_score: null, match_source: "lexical", snippet: `逾期付款的违约金 ${id}`, bbox: null,
  });

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  localStorage.setItem("km_sidebar_search_scope_v1", "content");
  installFakeBridge((c) => (c.command === "get_embedding_status" ? { case_id: "case_1", active_model: null, dimensions: 0, indexed_blocks: 0, total_blocks: 2 } : null));
  delete (window as unknown as { webkit?: unknown }).webkit;
  vi.stubGlobal("fetch", async (url: string) => {
    expect(url).toBe("/__km/invoke/search_evidence");
    const encoder = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(encoder.encode(head));
        sendRest = () => {
          controller.enqueue(encoder.encode(`${hit("b1")},${hit("b2")}]}}`));
          controller.close();
        };
      },
    });
    return new Response(body, { headers: { "Content-Type": "application/json; charset=utf-8" } });
  });
  page = testPage();
});
afterEach(() => {
  page.unmount();
  vi.unstubAllGlobals();
});

const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
const noop = () => undefined;
const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

describe("the search view's content search", () => {
  it("shows the hit count from the answer's head, then the hits", async () => {
    await page.render(<EvidenceSidebar caseId="case_1" documents={[]} openDocId={null} onSelectDocument={noop} onRetranscribe={noop} onDocumentDeleted={noop} />);
    const input = document.querySelector<HTMLInputElement>("#km-sidebar-search")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "违约金");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await wait(300);
    expect(document.querySelector("#km-sidebar-summary [data-total-hits]")?.getAttribute("data-total-hits")).toBe("2");
    expect(text("#km-sidebar-searching")).toBe("检索中…");
    expect(document.querySelector("#km-sidebar-empty")).toBeNull();
    await act(async () => sendRest());
    await wait(50);
    expect(text("#km-sidebar-searching")).toBeNull();
    expect(document.querySelector("#km-sidebar-summary [data-total-hits]")?.getAttribute("data-total-hits")).toBe("2");
    expect(text("#km-sidebar-hits")).toContain("b2");
  });
});
