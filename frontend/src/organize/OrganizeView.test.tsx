// @vitest-environment jsdom
// The organise view over a scripted back end: where a folder export goes and
// what it tells the other views, and an applied split that reloads the list.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { LanguageProvider } from "../shared/language";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec, DocumentSummaryRec } from "../shared/records";
import { ImportQueue, type ImportQueueBackend } from "../import/queue";
import { OrganizeView } from "./OrganizeView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Call = { command: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (c: Call) => unknown;
let root: Root | null = null;
let host: HTMLDivElement;
let mutated: string[];
let offBus: () => void;

beforeEach(() => {
  calls = [];
  mutated = [];
  offBus = bus.on(EVENT_DATA_MUTATED, (e) => mutated.push(e.caseId));
  localStorage.setItem("km_ui_lang_v1", "zh");
  window.__km_host__ = {
    invoke(command, args) {
      const c = { command, args };
      calls.push(c);
      try {
        return Promise.resolve(answer(c));
      } catch (e) {
        return Promise.reject(String(e));
      }
    },
    listen: () => Promise.resolve(() => undefined),
  };
  host = document.createElement("div");
  document.body.appendChild(host);
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host.remove();
  offBus();
});

const docs = ["d1", "d2"].map((id, i) => decodeLenient(DocumentSummaryRec, { doc_id: id, doc_title: `文书${i + 1}`, page_count: 5, page_start: 1 }));
const proposal = {
  profile_id: "civil", profile_name: "民事",
  folders: [{ key: "02", display: "02_起诉材料" }, { key: "05", display: "05_我方证据" }],
  items: docs.map((d) => ({ doc_id: d.doc_id, doc_title: d.doc_title, doc_type: "contract", page_count: 5, is_split_subset: false, target_key: "05", submitting_party: "", semantic_group: "", semantic_summary: "", semantic_diff_note: "" })),
  version_groups: [], profiles: [{ id: "civil", name: "民事", group: "litigation" }],
};
const queue = () => new ImportQueue({ backend: { onImportProgress: () => new Promise<never>(() => undefined) } as unknown as ImportQueueBackend, dataMutated: () => undefined });
const settle = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });

// A byok case whose active profile answers without a key: ready for "llm".
const readySettings = { profiles: [{ id: "p1", name: "p1", mode: "byok", provider: "openai", network_scope: "public", requires_api_key: false, llm_model: "m", vlm_model: "" }], active_profile_id: "p1", auto_route_by_security: true };

async function mount(caseName: string, script: (c: Call) => unknown, settings: unknown = null) {
  answer = (c) => {
    const own = script(c);
    if (own !== undefined) return own;
    if (c.command === "propose_case_filing") return proposal;
    if (c.command === "detect_dossier_catalogs") return { catalogs: [] };
    if (c.command === "get_saved_semantic_plan") return { plan: null };
    if (c.command === "get_document_page") throw "no page";
    return null;
  };
  const c = decodeLenient(CaseSummaryRec, { id: "case_1", name: caseName, practice_area: "civil", client_side: "plaintiff", source_dir: "/cases/src", security_level: "byok" });
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <LanguageProvider>
        <OrganizeView caseId="case_1" activeCase={c} documents={docs} settings={settings as never} queue={queue()} />
      </LanguageProvider>,
    );
  });
  await settle();
}
const click = async (sel: string) => {
  await act(async () => host.querySelector<HTMLElement>(sel)!.click());
  await settle();
};

describe("the organise view", () => {
  it.each([
    ["ok", "/out/A_B_C_kESTRELmOUND", ["case_1"]],
    ["conflicts", "/out/A_B_C_kESTRELmOUND", []],
  ])("a folder export answered %s", async (status, target, events) => {
    await mount("A/B:C", (c) => {
      if (c.command === "__km.dialog.open") return "/out/";
      if (c.command === "export_case_folders") return { status, target_dir: (c.args.req as { target_dir: string }).target_dir, created_dirs: ["02_起诉材料", "05_我方证据"], exported_docs: 2 };
      return undefined;
    });
    expect(host.querySelectorAll("#km-organize-list [data-doc]").length).toBe(2);
    // A folder override goes with the export.
    const select = host.querySelector<HTMLSelectElement>('[data-doc="d2"] select')!;
    await act(async () => {
      select.value = "02";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await click("#km-organize-export");
    const req = calls.find((c) => c.command === "export_case_folders")!.args.req as Record<string, unknown>;
    expect(req).toMatchObject({ case_id: "case_1", target_dir: target, profile: "civil", side: "plaintiff", minimal: false, include_source: true });
    expect(req.overrides).toEqual({ folder_overrides: { d2: "02" }, version_resolutions: {} });
    expect(host.querySelector("#km-organize-export-result")?.getAttribute("data-status")).toBe(status);
    expect(mutated).toEqual(events);
    const banner = host.querySelector("#km-organize-export-result")?.textContent ?? "";
    expect(banner).toContain(status === "ok" ? "共 2 个目录，已归入 2 份文书" : "为保护原文件未覆盖");
  });

  it.each([
    // A sync that wrote nothing and made no folder gives the same banner.
    [[], 0, "标准文件夹创建成功（共 0 个目录，已归入 2 份文书）"],
    [[], 1, "标准文件夹创建成功（共 0 个目录，已归入 2 份文书）"],
    [["05_我方证据"], 0, "标准文件夹创建成功（共 1 个目录，已归入 2 份文书）"],
    [[], undefined, "标准文件夹创建成功（共 0 个目录，已归入 2 份文书）"],
  ])("an export that made %j and wrote %s files", async (dirs, written, text) => {
    await mount("A/B:C", (c) => {
      if (c.command === "__km.dialog.open") return "/out/";
      if (c.command === "export_case_folders") return { status: "ok", target_dir: (c.args.req as { target_dir: string }).target_dir, created_dirs: dirs, exported_docs: 2, written_files: written };
      return undefined;
    });
    await click("#km-organize-export");
    expect(host.querySelector("#km-organize-export-result .font-semibold")?.textContent).toBe(text);
    expect(host.querySelector("#km-organize-export-kept")).toBeNull();
  });

  it("an export that kept files of the lawyer's says how many beside its success", async () => {
    await mount("A/B:C", (c) => {
      if (c.command === "__km.dialog.open") return "/out/";
      if (c.command === "export_case_folders") {
        const conflicts = [{ path: "05_我方证据/借款合同.md", reason: "exists_not_ours" }, { path: "13_其他材料/说明.md", reason: "exists_not_ours" }];
        return { status: "ok", target_dir: (c.args.req as { target_dir: string }).target_dir, created_dirs: [], exported_docs: 2, written_files: 1, conflicts };
      }
      return undefined;
    });
    await click("#km-organize-export");
    expect(host.querySelector("#km-organize-export-result")?.getAttribute("data-status")).toBe("ok");
    expect(host.querySelector("#km-organize-export-kept")?.textContent).toBe("另有 2 个文件不是本软件所写或已被改动，为保护原文件未覆盖");
    expect(host.querySelector("#km-organize-export-result")?.textContent).not.toContain("不同命名规则");
  });

  it("the folder the first export makes becomes the case's filing folder, which the next one syncs without asking", async () => {
    await mount("张三案", (c) => {
      if (c.command === "__km.dialog.open") return "/out";
      if (c.command === "export_case_folders") return { status: "ok", target_dir: (c.args.req as { target_dir: string }).target_dir, created_dirs: ["05_我方证据"], exported_docs: 2 };
      if (c.command === "set_case_filing_dir") {
        return decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三案", filing_dir: c.args.filingDir });
      }
      return undefined;
    });
    expect(host.querySelector("#km-organize-export")?.textContent).toBe("生成标准夹");
    await click("#km-organize-export");
    const target = "/out/张三案_kESTRELmOUND";
    expect(calls.filter((c) => c.command === "set_case_filing_dir").map((c) => c.args)).toEqual([{ caseId: "case_1", filingDir: target }]);
    expect(host.querySelector("#km-organize-export")?.textContent).toBe("同步标准夹");
    expect(mutated).toEqual(["case_1"]);

    // The sync: straight into the recorded folder, no dialog, nothing recorded again.
    const before = calls.length;
    await click("#km-organize-export");
    const later = calls.slice(before);
    expect(later.some((c) => c.command === "__km.dialog.open")).toBe(false);
    expect(later.filter((c) => c.command === "export_case_folders").map((c) => (c.args.req as { target_dir: string }).target_dir)).toEqual([target]);
    expect(later.some((c) => c.command === "set_case_filing_dir")).toBe(false);
  });

  it("a filing folder that cannot be recorded says so and the main button still asks", async () => {
    await mount("李四案", (c) => {
      if (c.command === "__km.dialog.open") return "/out";
      if (c.command === "export_case_folders") return { status: "ok", target_dir: (c.args.req as { target_dir: string }).target_dir, created_dirs: [], exported_docs: 2 };
      if (c.command === "set_case_filing_dir") throw "记录标准案卷目录失败: database is locked";
      return undefined;
    });
    await click("#km-organize-export");
    expect(host.textContent).toContain("记录标准案卷目录失败: database is locked");
    expect(host.querySelector("#km-organize-export")?.textContent).toBe("生成标准夹");
  });

  it("an applied split sends its groups, tells the other views and reloads the proposal; a failed one keeps the groups", async () => {
    let fail = true;
    const groups = [{ group_id: "g1", suggested_title: "  ", suggested_doc_type: "contract", confidence: 0.8, submitting_party: "", party_reason: "", material_role: "", evidence_no: "", bundle_parent: "",
      pages: [{ page_id: "p1", source_doc_id: "d1", source_doc_title: "文书1", seq_page_num: 1, excerpt: "" }, { page_id: "p2", source_doc_id: "d1", source_doc_title: "文书1", seq_page_num: 2, excerpt: "## 收据" }] }];
    await mount("案", (c) => {
      if (c.command === "propose_dossier_organization") return { proposals: groups };
      if (c.command === "apply_dossier_organization") {
        if (fail) throw "数据库忙";
        return { docs_after: 3 };
      }
      return undefined;
    });
    await click('[data-split="d1"]');
    const sent = calls.find((c) => c.command === "propose_dossier_organization")!.args.req;
    expect(sent).toMatchObject({ doc_ids: ["d1"], mode: "rules", use_catalog: false, catalog_ids: null, split_granularity: "document" });
    expect(host.querySelector("#km-organize-split-panel")?.getAttribute("data-groups")).toBe("1");
    await click("#km-organize-split-apply");
    expect(host.querySelector("#km-organize-error")?.textContent).toContain("数据库忙");
    expect(host.querySelector("#km-organize-split-panel")?.getAttribute("data-groups")).toBe("1");
    fail = false;
    const proposalsBefore = calls.filter((c) => c.command === "propose_case_filing").length;
    await click("#km-organize-split-apply");
    const applied = calls.filter((c) => c.command === "apply_dossier_organization").at(-1)!.args.req as { groups: { title: string; page_ids: string[] }[] };
    expect(applied.groups.map((g) => [g.title, g.page_ids])).toEqual([["未命名整理文书", ["p1", "p2"]]]);
    expect(mutated).toEqual(["case_1"]);
    expect(calls.filter((c) => c.command === "propose_case_filing").length).toBe(proposalsBefore + 1);
    expect(host.querySelector("#km-organize-split-panel")).toBeNull();
    expect(host.querySelector("#km-organize-split-result")?.textContent).toContain("3");
  });

  it("a whole-case split with catalogues asks the model first and falls back to the rules without an error", async () => {
    const group = (id: string, doc: string) => ({ group_id: id, suggested_title: id, suggested_doc_type: "contract", confidence: 1, submitting_party: "", party_reason: "", material_role: "", evidence_no: "", bundle_parent: "",
      pages: [{ page_id: `${doc}p1`, source_doc_id: doc, source_doc_title: doc, seq_page_num: 1, excerpt: "" }] });
    await mount("案", (c) => {
      if (c.command === "detect_dossier_catalogs") return { catalogs: [{ catalog_id: "cat_1" }, { catalog_id: "cat_2" }] };
      if (c.command === "propose_dossier_organization") {
        const req = c.args.req as { mode: string };
        if (req.mode === "llm") throw "模型不可用";
        return { proposals: [group("A", "d1"), group("B", "d2")] };
      }
      return undefined;
    }, readySettings);
    await click("#km-organize-smart-split");
    const sent = calls.filter((c) => c.command === "propose_dossier_organization").map((c) => c.args.req as Record<string, unknown>);
    expect(sent.map((r) => r.mode)).toEqual(["llm", "rules"]);
    expect(sent[0]).toMatchObject({ doc_ids: null, use_catalog: true, catalog_ids: ["cat_1", "cat_2"], thinking: "disabled" });
    expect(host.querySelector("#km-organize-split-panel")?.getAttribute("data-groups")).toBe("2");
    expect(host.querySelector("#km-organize-error")).toBeNull();
    expect(host.querySelector("#km-organize-preview")?.getAttribute("data-doc")).toBe("d1");
  });

  // The title is the first clicked document's, its trailing number taken as a page suffix.
  it("a manual merge keeps the click order of the selection in its one group", async () => {
    await mount("案", (c) => {
      if (c.command === "propose_dossier_organization") {
        return { proposals: [{ group_id: "x", suggested_title: "", suggested_doc_type: "", confidence: 1, submitting_party: "defendant", party_reason: "", material_role: "", evidence_no: "E9", bundle_parent: "",
          pages: [{ page_id: "a2", source_doc_id: "d1", source_doc_title: "文书1", seq_page_num: 2, excerpt: "" }, { page_id: "b1", source_doc_id: "d2", source_doc_title: "文书2", seq_page_num: 1, excerpt: "" }, { page_id: "a1", source_doc_id: "d1", source_doc_title: "文书1", seq_page_num: 1, excerpt: "" }] }] };
      }
      return undefined;
    });
    await click("#km-organize-options");
    await click("#km-organize-merge-mode");
    await click('[data-doc="d2"] input[type=checkbox]');
    await click('[data-doc="d1"] input[type=checkbox]');
    expect(host.querySelector("#km-organize-merge")?.textContent).toContain("(2)");
    await click("#km-organize-merge");
    expect(calls.find((c) => c.command === "propose_dossier_organization")!.args.req).toEqual({ case_id: "case_1", doc_ids: ["d2", "d1"], mode: "rules" });
    await click("#km-organize-split-apply");
    const applied = calls.find((c) => c.command === "apply_dossier_organization")!.args.req as { groups: { title: string; page_ids: string[]; submitting_party: string; evidence_no: string }[] };
    expect(applied.groups).toHaveLength(1);
    expect(applied.groups[0]).toMatchObject({ title: "文书", page_ids: ["b1", "a1", "a2"], submitting_party: "defendant", evidence_no: "E9" });
    expect(host.querySelector("#km-organize-merge")).toBeNull();
  });

  it("a saved plan never replaces the plan on screen, also when it answers late or the documents change", async () => {
    const semantic = (summary: string, custom: boolean) => ({ mode_used: "rules", use_custom_folders: custom, custom_folders: custom ? [{ key: "t1", display: "争点一" }] : [], folders: [{ key: "05", display: "05" }], plan_summary: summary, instruction: "",
      cross_format_pairs: [], items: [{ doc_id: "d1", original_title: "scan001", canonical_title: summary, recommend_rename: true, target_folder_key: "05", target_folder_display: "05", semantic_group: "", parent_doc_title: "", semantic_rel_badge: "", semantic_diff_note: "", semantic_summary: "", proof_purpose: "" }] });
    const late: ((v: unknown) => void)[] = [];
    await mount("案", (c) => {
      if (c.command === "get_saved_semantic_plan") return new Promise((resolve) => late.push(resolve));
      if (c.command === "propose_semantic_organization") return semantic("新提议", false);
      return undefined;
    });
    const panel = () => host.querySelector("#km-organize-semantic-panel")?.textContent ?? "";
    await click("#km-organize-semantic");
    expect(panel()).toContain("新提议");
    // The saved plan asked for at opening answers only now.
    late.shift()!({ plan: semantic("已保存的旧计划", true) });
    await settle();
    expect(panel()).toContain("新提议");
    expect(panel()).not.toContain("已保存的旧计划");
    // A document added meanwhile: the held plan stays.
    const more = [...docs, decodeLenient(DocumentSummaryRec, { doc_id: "d3", doc_title: "文书3", page_count: 1, page_start: 1 })];
    const c = decodeLenient(CaseSummaryRec, { id: "case_1", name: "案", practice_area: "civil", client_side: "plaintiff", source_dir: "/cases/src", security_level: "byok" });
    await act(async () => {
      root!.render(
        <LanguageProvider>
          <OrganizeView caseId="case_1" activeCase={c} documents={more} settings={null as never} queue={queue()} />
        </LanguageProvider>,
      );
    });
    await settle();
    for (const answerLate of late.splice(0)) answerLate({ plan: semantic("已保存的旧计划", true) });
    await settle();
    expect(panel()).toContain("新提议");
    expect(panel()).not.toContain("已保存的旧计划");
  });

  it.each([
    [false, "closes"],
    [true, "keeps"],
  ])("applying a plan with custom folders %s → the panel %s", async (custom) => {
    const plan = { mode_used: "rules", use_custom_folders: custom, custom_folders: custom ? [{ key: "t1", display: "争点一" }] : [], folders: [{ key: "05", display: "05" }], plan_summary: "摘要", instruction: "",
      cross_format_pairs: [], items: [{ doc_id: "d1", original_title: "scan001", canonical_title: "20240101_借款合同", recommend_rename: true, target_folder_key: "05", target_folder_display: "05", semantic_group: "", parent_doc_title: "", semantic_rel_badge: "", semantic_diff_note: "", semantic_summary: "", proof_purpose: "" }] };
    await mount("案", (c) => {
      if (c.command === "propose_semantic_organization") return plan;
      if (c.command === "apply_semantic_organization") return { updated_docs: 1, renamed_docs: 1 };
      return undefined;
    });
    await click("#km-organize-semantic");
    expect(calls.find((c) => c.command === "propose_semantic_organization")!.args.req).toMatchObject({ mode: "rules", instruction: "", profile: "civil", side: "plaintiff", thinking: "disabled" });
    await click("#km-organize-semantic-apply");
    const req = calls.find((c) => c.command === "apply_semantic_organization")!.args.req as Record<string, unknown>;
    expect(req).toMatchObject({ apply_renames: true, lock_standard_folders: !custom, use_custom_folders: custom });
    expect((req.items as { apply_rename: boolean }[])[0].apply_rename).toBe(true);
    expect(host.querySelector("#km-organize-semantic-panel") !== null).toBe(custom);
    expect(mutated).toEqual(["case_1"]);
  });
});
