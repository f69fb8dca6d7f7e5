// @vitest-environment jsdom
// The folder audit over a scripted back end whose answers come back out of
// order: only the folder asked for last is reported.
import { act } from "react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { installFakeBridge } from "../shared/fakeBridge";
import { testPage, type TestPage } from "../shared/testPage";
import { FolderAuditPanel } from "./FolderAuditPanel";

type Pending = { dir: string; resolve: (v: unknown) => void; reject: (e: unknown) => void };
let pending: Pending[];
let page: TestPage;
let host: HTMLDivElement;

beforeEach(() => {
  pending = [];
  localStorage.setItem("km_ui_lang_v1", "zh");
  installFakeBridge(({ command, args }) => {
    if (command !== "audit_case_folder") return Promise.resolve(null);
    const dir = (args as { req: { target_dir: string } }).req.target_dir;
    return new Promise((resolve, reject) => pending.push({ dir, resolve, reject }));
  });
  page = testPage();
  host = page.host;
});
afterEach(() => page.unmount());

const settle = () => act(async () => { for (let i = 0; i < 8; i++) await Promise.resolve(); });
const show = (folder: string | null) => page.render(<FolderAuditPanel folder={folder} />);
const report = (dir: string, issues: number) => ({ target_dir: dir, report_path: null, issue_total: issues, profile_name: "民事", lang: "zh", total_files_scanned: 1, conflicts: [], missing_folders: [], missing_work_subdirs: [], loose_files: [], duplicate_groups: [], naming_issues: [], empty_folders: [] });
const answer = (dir: string, how: "ok" | "fail") => {
  const p = pending.find((x) => x.dir === dir)!;
  if (how === "ok") p.resolve(report(dir, dir === "/a" ? 7 : 0));
  else p.reject(`无法读取 ${dir}`);
};

it.each([
  ["the earlier folder answers last", ["/b", "/a"] as const, "ok" as const],
  ["the earlier folder fails last", ["/b", "/a"] as const, "fail" as const],
])("a folder handed in while another is audited: %s, only the last folder is reported", async (_name, order, earlier) => {
  await show(null);
  await show("/a");
  await show("/b");
  expect(pending.map((p) => p.dir)).toEqual(["/a", "/b"]);
  for (const dir of order) {
    answer(dir, dir === "/a" ? earlier : "ok");
    await settle();
  }
  expect(host.querySelector("#km-audit-result")?.getAttribute("data-issues")).toBe("0");
  expect(host.querySelector("#km-audit-error")).toBeNull();
  expect(host.querySelector<HTMLButtonElement>("#km-audit-run")!.disabled).toBe(false);
});
