// The root's case operations in order: what reaches the back end (every
// argument, the new case's folder included), the refresh and its preferred
// case, the import queue's hand-off, and what a failure leaves undone.
import { describe, expect, it } from "vitest";
import type { ImportQueue } from "../import/queue";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec } from "../shared/records";
import type { CaseSubmission } from "./caseForm";
import { caseOperations, type CaseOperationsBackend } from "./caseOperations";

const sub = (o: Partial<CaseSubmission> = {}): CaseSubmission => ({
  name: "张三诉李四", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff", sourceDir: "/nas/张三",
  groupName: "顾问", trialStage: "first_instance", trialStageSource: "auto", clientPartyRole: "plaintiff", ...o,
});

function harness(fail: string | null = null, running = false) {
  const log: string[] = [];
  const answer = (id: string) => (fail ? Promise.reject(fail) : Promise.resolve(decodeLenient(CaseSummaryRec, { id, name: "x" })));
  const backend: CaseOperationsBackend = {
    createCase: (...a) => (log.push(`create_case ${JSON.stringify(a)}`), answer("case_new")),
    updateCase: (...a) => (log.push(`update_case ${JSON.stringify(a)}`), answer(a[0])),
    deleteCase: (id) => (log.push(`delete_case ${id}`), fail ? Promise.reject(fail) : Promise.resolve(null)),
  };
  const queue = {
    getSnapshot: () => ({ running }),
    clearQueue: () => log.push("queue clear"),
    setReviewContext: (c: string) => log.push(`queue context ${c}`),
    scanCaseFolderInBackground: async (id: string, c: string) => void log.push(`queue scan ${id} ${c}`),
  } as unknown as ImportQueue;
  const ops = caseOperations({
    backend,
    queue,
    refresh: async (p) => void log.push(`refresh ${p ?? "-"}`),
    closeDocument: () => log.push("close document"),
    openImportDialog: () => log.push("open import"),
    dataMutated: (id) => log.push(`mutated ${id}`),
  });
  return { ops, log };
}

describe("case operations", () => {
  it.each<[string, (o: ReturnType<typeof caseOperations>) => Promise<unknown>, string[]]>([
    [
      "create: the case, a refresh preferring it, a fresh import list, the dialog, then its folder scanned",
      (o) => o.createCase(sub()),
      [
        'create_case ["张三诉李四",null,"local_only","civil","plaintiff",null,"/nas/张三","顾问","first_instance","auto","plaintiff"]',
        "close document", "refresh case_new", "queue clear", "queue context new_case", "open import", "queue scan case_new new_case",
      ],
    ],
    [
      "create without a folder scans nothing",
      (o) => o.createCase(sub({ sourceDir: null, groupName: null })),
      [
        'create_case ["张三诉李四",null,"local_only","civil","plaintiff",null,null,null,"first_instance","auto","plaintiff"]',
        "close document", "refresh case_new", "queue clear", "queue context new_case", "open import",
      ],
    ],
    [
      "update sends an emptied folder and group as empty texts, refreshes keeping the case and tells its views",
      (o) => o.updateCase("case_1", sub({ sourceDir: "", groupName: "" })),
      ['update_case ["case_1","张三诉李四",null,"local_only","civil","plaintiff",null,"","","first_instance","auto","plaintiff"]', "refresh case_1", "mutated case_1"],
    ],
    ["delete closes the document and refreshes without a preferred case", (o) => o.deleteCase("case_1"), ["delete_case case_1", "close document", "refresh -"]],
  ])("%s", async (_n, run, want) => {
    const { ops, log } = harness();
    await run(ops);
    expect(log).toEqual(want);
  });

  it("a create while a batch runs keeps the running list", async () => {
    const { ops, log } = harness(null, true);
    await ops.createCase(sub());
    expect(log.slice(1)).toEqual(["close document", "refresh case_new", "open import", "queue scan case_new new_case"]);
  });

  it.each<[string, (o: ReturnType<typeof caseOperations>) => Promise<unknown>]>([
    ["create", (o) => o.createCase(sub())],
    ["update", (o) => o.updateCase("case_1", sub())],
    ["delete", (o) => o.deleteCase("case_1")],
  ])("a failed %s rejects with the back end's text and does nothing else", async (_n, run) => {
    const { ops, log } = harness("案件名称不能为空");
    await expect(run(ops)).rejects.toBe("案件名称不能为空");
    expect(log).toHaveLength(1);
  });
});
