// The frame's small rules: the active case, the document opened after a list
// read, the window shortcuts, the rail's badges and the version button.
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge } from "../shared/fakeBridge";
import { badgeText } from "../shared/ui/Badge";
import { PageEventBus } from "../shared/bus";
import type { DocumentSummary } from "../shared/records";
import { CaseDataLoader } from "../shared/useCaseData";
import { caseView, chooseActiveCase, chooseOpenDocument, isShortcut, readAuthStatus } from "./AppRoot";
import { documentTarget, NO_TARGET } from "./navigation";
import { viewBadge } from "./NavigationRail";
import { versionLabel } from "./StatusBar";
import type { ViewId } from "./views";

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("frame rules", () => {
  const cases = [{ id: "a", name: "A" }, { id: "b", name: "B" }, { id: "c", name: "C" }];
  it("chooses the preferred case, else the current one, else the first, else none", () => {
    expect(chooseActiveCase(cases, "c", "b")).toBe("c");
    expect(chooseActiveCase(cases, "gone", "b")).toBe("b");
    expect(chooseActiveCase(cases.filter((c) => c.id !== "b"), null, "b")).toBe("a");
    expect(chooseActiveCase([], "a", "a")).toBeNull();
  });
  it("keeps the open document when still listed, else opens the first at its start page", () => {
    // The back end keys documents by `doc_id` (an `id` key would not build).
    const docs = [{ doc_id: "d1", page_start: 3 }, { doc_id: "d2", page_start: null }];
    expect(chooseOpenDocument(docs, "d2")).toBeNull();
    expect(chooseOpenDocument(docs, "gone")).toEqual({ docId: "d1", page: 3 });
    expect(chooseOpenDocument([{ doc_id: "x", page_start: null }], null)).toEqual({ docId: "x", page: 1 });
    expect(chooseOpenDocument([], "d1")).toEqual({ docId: null, page: 1 });
  });
  it("counts Ctrl or Command with the letter in any case", () => {
    expect(isShortcut({ ctrlKey: true, metaKey: false, key: "K" }, "k")).toBe(true);
    expect(isShortcut({ ctrlKey: false, metaKey: true, key: "b" }, "b")).toBe(true);
    expect(isShortcut({ ctrlKey: false, metaKey: false, key: "j" }, "j")).toBe(false);
  });
});

describe("the documents the views get across a change of case", () => {
  const doc = (id: string) => ({ doc_id: id, page_start: 1 }) as DocumentSummary;
  const flush = () => new Promise((r) => setTimeout(r, 0));
  function documentsLoader() {
    const pending: { resolve: (d: DocumentSummary[]) => void; reject: (e: unknown) => void }[] = [];
    const loader = new CaseDataLoader<DocumentSummary[]>(() => new Promise((resolve, reject) => void pending.push({ resolve, reject })), new PageEventBus());
    return { loader, pending, view: (active: string | null, target = documentTarget("a1", 2)) => caseView(loader.getSnapshot(), active, target) };
  }
  const ids = (v: ReturnType<typeof caseView>) => ({ docs: v.documents.map((d) => d.doc_id), open: v.target.docId, error: v.error });

  it("shows case A's list and open page only while A is the active case, and B's list once it answers", async () => {
    const { loader, pending, view } = documentsLoader();
    loader.start("A");
    pending[0].resolve([doc("a1"), doc("a2")]);
    await flush();
    expect(view("A")).toMatchObject({ target: documentTarget("a1", 2) });
    // The pill says B before the loader has even been told: nothing of A shows.
    expect(ids(view("B"))).toEqual({ docs: [], open: null, error: null });
    loader.start("B");
    expect(ids(view("B"))).toEqual({ docs: [], open: null, error: null });
    pending[1].resolve([doc("b1")]);
    await flush();
    // A's document is not B's: the reader gets no target until the root opens B's first.
    expect(ids(view("B"))).toEqual({ docs: ["b1"], open: null, error: null });
    expect(chooseOpenDocument(loader.getSnapshot().data!, "a1")).toEqual({ docId: "b1", page: 1 });
    expect(ids(view("B", documentTarget("b1", 1)))).toEqual({ docs: ["b1"], open: "b1", error: null });
  });

  it("a failed list of the new case shows the failure and none of the old case's documents", async () => {
    const { loader, pending, view } = documentsLoader();
    loader.start("A");
    pending[0].resolve([doc("a1")]);
    await flush();
    loader.start("B");
    pending[1].reject("读取失败: database is locked");
    await flush();
    expect(ids(view("B"))).toEqual({ docs: [], open: null, error: "读取失败: database is locked" });
    // A refresh of the same case that fails keeps its list and says why.
    loader.start("A");
    pending[2].resolve([doc("a1")]);
    await flush();
    loader.reload();
    pending[3].reject("busy");
    await flush();
    expect(ids(view("A", documentTarget("a1", 1)))).toEqual({ docs: ["a1"], open: "a1", error: "busy" });
  });

  it.each([
    ["no active case", { caseId: null, data: null, error: null }, null, documentTarget("a1", 1), [], null],
    ["a document no longer listed", { caseId: "A", data: [doc("a2")], error: null }, "A", documentTarget("a1", 1), ["a2"], null],
    ["nothing open", { caseId: "A", data: [doc("a1")], error: null }, "A", NO_TARGET, ["a1"], null],
  ] as const)("%s", (_n, listed, active, target, docs, open) => {
    const v = caseView({ ...listed, data: listed.data ? [...listed.data] : null }, active, target);
    expect(ids(v)).toMatchObject({ docs, open });
  });
});

describe("rail badges", () => {
  const base = { low_confidence_pending_count: 0, pending_count: 0, anomaly_count: 0, mcp_enabled: false, mcp_redact: false };
  it.each([
    ["no case", "pending", null, null],
    ["low-confidence items", "pending", { low_confidence_pending_count: 120, pending_count: 130 }, { kind: "count", tone: "warn", count: 120 }],
    ["only other pending items", "pending", { pending_count: 2 }, { kind: "dot", tone: "warn" }],
    ["anomalies", "anomalies", { anomaly_count: 5 }, { kind: "count", tone: "danger", count: 5 }],
    ["MCP open and redacting", "redaction", { mcp_enabled: true, mcp_redact: true }, { kind: "dot", tone: "ok" }],
    ["MCP open without redaction", "redaction", { mcp_enabled: true }, null],
    ["a view without badges", "reader", { anomaly_count: 5 }, null],
  ])("%s", (_n, view, counts, want) => {
    expect(viewBadge(view as ViewId, counts === null ? null : { ...base, ...counts })).toEqual(want);
  });
  it("writes a count above 99 as 99+", () => {
    expect([badgeText(99), badgeText(100), badgeText(0)]).toEqual(["99", "99+", "0"]);
  });
});

describe("the version button", () => {
  it.each([
    ["before the first answer", null, { current: "0.6.6" }],
    ["an update available", { current_version: "0.6.6", latest_version: "0.7.0", update_available: true }, { update: "0.7.0" }],
    // The answer's key is update_available; a newer version alone offers nothing.
    ["a newer version not offered", { current_version: "0.6.6", latest_version: "0.7.0", update_available: false }, { current: "0.6.6" }],
    ["available without a version", { current_version: "0.6.7", latest_version: null, update_available: true }, { current: "0.6.7" }],
  ])("%s", (_n, info, want) => expect(versionLabel(info)).toEqual(want));
});

describe("the sign-in status at start", () => {
  const signedIn = { logged_in: true, email: "a@b.cn", api_base_url: "https://x", gateway_mode: "auto", gateway_region_label: "" };
  it.each([
    ["signed out: no sync", { get_auth_status: { ...signedIn, logged_in: false, email: null } }, ["get_auth_status"], false],
    ["signed in: synced, the sync's answer kept", { get_auth_status: signedIn, auth_sync_account: { ...signedIn, email: "new@b.cn" } }, ["get_auth_status", "auth_sync_account"], "new@b.cn"],
    ["signed in, the sync fails: the first answer kept", { get_auth_status: signedIn, auth_sync_account: "同步账户失败" }, ["get_auth_status", "auth_sync_account"], "a@b.cn"],
    ["the status cannot be read: none", { get_auth_status: "功能尚未实现: get_auth_status" }, ["get_auth_status"], null],
  ])("%s", async (_n, answers, commands, want) => {
    const { calls } = installFakeBridge(({ command }) => {
      const a = (answers as Record<string, unknown>)[command];
      if (typeof a === "string") throw a;
      return a;
    });
    const status = await readAuthStatus();
    expect(calls.map((c) => c.command)).toEqual(commands);
    expect(status === null ? null : status.logged_in ? status.email : false).toBe(want);
  });
});
