// The offline mirror box: when it shows, its states and buttons, and the four
// actions against a recording back end (what runs in which order, what a
// cancelled picker or a failure leaves behind, the messages).
import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { CaseMirrorStatusRec, CaseRelocationRec, MirrorSyncResultRec, type CaseMirrorStatus } from "../shared/records";
import { mirrorBoxShown, mirrorControls, runMirrorAction, syncUpMessage, type MirrorBackend, type MirrorRequest } from "./mirror";

const status = (o: Record<string, unknown> = {}): CaseMirrorStatus =>
  decodeLenient(CaseMirrorStatusRec, { case_id: "case_1", source_dir: "/nas/a", source_online: true, ...o });
const ready = status({ local_mirror_dir: "/home/me/mirror/a", mirror_online: true, mirror_file_count: 3, mirror_total_bytes: 2048 });

describe("mirrorBoxShown", () => {
  const none = { source_dir: null, local_mirror_dir: null };
  it.each([
    ["nothing bound, field blank, no status", " ", none, null, false],
    ["a folder typed in the field", "/nas/a", none, null, true],
    ["the case has a project folder", "", { ...none, source_dir: "/nas/a" }, null, true],
    ["the case has a mirror", "", { ...none, local_mirror_dir: "/m" }, null, true],
    ["the status names a mirror", "", none, { local_mirror_dir: "/m" }, true],
  ])("%s → %s", (_n, field, c, st, want) => expect(mirrorBoxShown(field, c, st)).toBe(want));
});

describe("mirrorControls", () => {
  const pick = (c: ReturnType<typeof mirrorControls>) => [c.ready, c.primaryOnline, c.syncBackDisabled, c.refreshDisabled, c.releaseDisabled, c.createDisabled, c.relocateDisabled];
  it.each<[string, CaseMirrorStatus | null, Parameters<typeof mirrorControls>[1], string, unknown[]]>([
    ["a ready mirror, primary online, idle", ready, null, "/nas/a", [true, true, false, false, false, false, false]],
    ["primary offline: sync back and refresh wait, release does not", { ...ready, source_online: false }, null, "/nas/a", [true, false, true, true, false, false, false]],
    ["an action running disables every button", ready, "sync_up", "/nas/a", [true, true, true, true, true, true, true]],
    ["a mirror folder that is gone is not ready", { ...ready, mirror_online: false }, null, "/nas/a", [false, true, false, false, false, false, false]],
    ["no mirror and a blank folder field: nothing to copy", status(), null, "  ", [false, true, false, false, false, true, false]],
    ["no status at all", null, null, "/nas/a", [false, null, true, true, false, false, false]],
  ])("%s", (_n, st, action, field, want) => expect(pick(mirrorControls(st, action, field))).toEqual(want));
});

function recorder(o: Partial<Record<keyof MirrorBackend, (...a: unknown[]) => unknown>> = {}) {
  const calls: string[] = [];
  const sync = decodeLenient(MirrorSyncResultRec, { copied_files: 2, pushed_to_source: 1, pulled_from_source: 4, status: ready });
  const wrap = <K extends keyof MirrorBackend>(k: K, dflt: () => unknown) =>
    (async (...a: unknown[]) => {
      calls.push(`${k}(${a.map((x) => JSON.stringify(x)).join(",")})`);
      return (o[k] ?? dflt)(...a);
    }) as unknown as MirrorBackend[K];
  const backend: MirrorBackend = {
    setCaseSourceDir: wrap("setCaseSourceDir", () => ({})),
    syncCaseOfflineMirror: wrap("syncCaseOfflineMirror", () => sync),
    syncMirrorBackToSource: wrap("syncMirrorBackToSource", () => sync),
    releaseCaseOfflineMirror: wrap("releaseCaseOfflineMirror", () => ({})),
    relocateCaseSourceDir: wrap("relocateCaseSourceDir", () => decodeLenient(CaseRelocationRec, { new_source_dir: "/new/a", copied_files: 5, copied_bytes: 1536 })),
    getCaseMirrorStatus: wrap("getCaseMirrorStatus", () => status({ source_dir: "/new/a" })),
  };
  return { backend, calls };
}

describe("runMirrorAction", () => {
  const req = (o: Partial<MirrorRequest>): MirrorRequest => ({ action: "sync_down", caseId: "case_1", storedSourceDir: "/nas/a", folderField: "/nas/a", ...o });

  it.each<[string, Partial<MirrorRequest>, string | null, string[], boolean]>([
    ["create with the bound folder copies at once", {}, null, ['syncCaseOfflineMirror("case_1",null)'], true],
    [
      "create while the field holds another folder binds that folder first",
      { folderField: " /nas/b " }, null,
      ['setCaseSourceDir("case_1","/nas/b")', 'syncCaseOfflineMirror("case_1",null)'], true,
    ],
    ["a custom mirror folder is asked for first", { customFolder: true }, "/home/me/m", ['syncCaseOfflineMirror("case_1","/home/me/m")'], true],
    ["a cancelled custom-folder picker runs nothing", { customFolder: true, folderField: "/nas/b" }, null, [], false],
    ["sync back", { action: "sync_up" }, null, ['syncMirrorBackToSource("case_1")'], true],
    ["release reads the new status", { action: "release" }, null, ['releaseCaseOfflineMirror("case_1")', 'getCaseMirrorStatus("case_1")'], true],
    ["relocate moves to the picked folder", { action: "relocate" }, "/new/a", ['relocateCaseSourceDir("case_1","/new/a")', 'getCaseMirrorStatus("case_1")'], true],
    ["a cancelled relocation picker runs nothing", { action: "relocate" }, null, [], false],
  ])("%s", async (_n, o, picked, wantCalls, changed) => {
    const { backend, calls } = recorder();
    const told: string[] = [];
    const out = await runMirrorAction({ backend, pickFolder: async () => picked, caseChanged: (id) => told.push(id) }, req(o), "zh");
    expect(calls).toEqual(wantCalls);
    expect(told).toEqual(changed ? ["case_1"] : []);
    expect("cancelled" in out && out.cancelled).toBe(!changed);
  });

  it("answers the messages, the new status and a moved folder", async () => {
    const { backend } = recorder();
    const deps = { backend, pickFolder: async () => "/new/a", caseChanged: () => undefined };
    expect(await runMirrorAction(deps, req({}), "zh")).toEqual({
      status: ready,
      message: "✓ 外出离线镜像已就绪（新增/更新 2 份，共 3 份 · 2.0 KB）。断网后可随时离线查阅全部原件与拖入新材料。",
    });
    expect(await runMirrorAction(deps, req({ action: "relocate" }), "en")).toMatchObject({
      message: "✓ Relocated project folder to /new/a (5 files copied · 1.5 KB; old folder left intact).",
      sourceDir: "/new/a",
    });
    expect(await runMirrorAction(deps, req({ action: "release" }), "en")).toMatchObject({ message: "Local offline mirror released safely (primary folder untouched)." });
  });

  it("a refusal answers its text as is and tells the root nothing", async () => {
    const refusal = "检测到本机离线镜像中有 2 份外出新增或修改的文件尚未同步回原项目文件夹（NAS）。";
    const { backend } = recorder({ releaseCaseOfflineMirror: () => Promise.reject(refusal) });
    const told: string[] = [];
    expect(await runMirrorAction({ backend, pickFolder: async () => null, caseChanged: (id) => told.push(id) }, req({ action: "release" }), "zh")).toEqual({ error: refusal });
    expect(told).toEqual([]);
  });

  it("a failed bind stops before the mirror is made", async () => {
    const { backend, calls } = recorder({ setCaseSourceDir: () => Promise.reject("请勿直接将整个「桌面」…") });
    const out = await runMirrorAction({ backend, pickFolder: async () => null, caseChanged: () => undefined }, req({ folderField: "/home/me/Desktop" }), "zh");
    expect(out).toEqual({ error: "请勿直接将整个「桌面」…" });
    expect(calls).toEqual(['setCaseSourceDir("case_1","/home/me/Desktop")']);
  });

  it("a release whose new status cannot be read still succeeds, without the old status", async () => {
    const { backend } = recorder({ getCaseMirrorStatus: () => Promise.reject("x") });
    expect(await runMirrorAction({ backend, pickFolder: async () => null, caseChanged: () => undefined }, req({ action: "release" }), "zh")).toMatchObject({ status: null });
  });
});

describe("syncUpMessage", () => {
  const r = (conflicts: number) => decodeLenient(MirrorSyncResultRec, { pushed_to_source: 3, pulled_from_source: 1, conflict_renamed: conflicts, status: ready });
  it.each([
    [0, "zh", "✓ 回所双向增量同步完成：考回主目录 3 份，从主目录拉取 1 份。"],
    [2, "zh", "✓ 回所双向增量同步完成：考回主目录 3 份，从主目录拉取 1 份（含 2 份同名异构自动保留副本）。"],
    [0, "en", "✓ Synced with primary folder: pushed 3, pulled 1."],
  ] as const)("%i conflicts in %s", (n, lang, want) => expect(syncUpMessage(r(n), lang)).toBe(want));
});
