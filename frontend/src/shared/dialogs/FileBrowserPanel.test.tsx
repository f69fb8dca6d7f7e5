// @vitest-environment jsdom
// The save panel never replaces a file without asking, wherever the file
// stands in its folder: past the first page of a large folder, or hidden
// while hidden entries are off. The host's listing is played by a fake that
// pages, filters and hides as the real one does.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type Invocation } from "../fakeBridge";
import { testPage, type TestPage } from "../testPage";
import { FileBrowserPanel } from "./FileBrowserPanel";
import type { DialogRequest } from "./pageDialogs";

const FOLDER = "/home/u/导出";
// 300 files that sort before every name below, so the first page holds none of those.
const NAMES = [...Array.from({ length: 300 }, (_, i) => `a${String(i).padStart(3, "0")}.docx`), "张三_报告.docx", ".草稿.docx", "旧报告.DOCX.bak"];

function listing({ args }: Invocation) {
  if (args.path === null || args.path === "/home/u") return { folder: "/home/u", parent: "/home", home: "/home/u", total: 0, offset: 0, folderRefusal: null, entries: [] };
  if (args.path !== FOLDER) throw `无法打开文件夹 ${String(args.path)}：不是文件夹`;
  const prefix = String(args.prefix ?? "").toLowerCase();
  const exts = (args.extensions as string[]) ?? [];
  const names = NAMES.filter((n) => (args.showHidden || !n.startsWith(".")) && n.toLowerCase().startsWith(prefix))
    .filter((n) => exts.length === 0 || exts.some((e) => n.toLowerCase().endsWith("." + e)))
    .sort();
  const offset = Number(args.offset ?? 0);
  const limit = Number(args.limit ?? 200);
  return {
    folder: FOLDER, parent: "/home/u", home: "/home/u", total: names.length, offset, folderRefusal: null,
    entries: names.slice(offset, offset + limit).map((name) => ({
      name, path: `${FOLDER}/${name}`, kind: "file", link: false, hidden: name.startsWith("."), size: 1, modified: 0, choosable: true, refusal: null,
    })),
  };
}

let page: TestPage;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  installFakeBridge((c) => (c.command === "list_host_folder" ? listing(c) : null));
  page = testPage();
});
afterEach(() => page.unmount());

const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));

async function saveAs(name: string) {
  const answers: unknown[] = [];
  const req: DialogRequest = { id: 1, kind: "save", title: "", defaultPath: `${FOLDER}/${name}`, filters: [{ name: "Word 文档 (.docx)", extensions: ["docx"] }] };
  await page.render(<FileBrowserPanel req={req} onAnswer={async (v) => void answers.push(v)} onCancel={() => answers.push("cancel")} />);
  await settle();
  const choose = document.querySelector<HTMLButtonElement>("#km-file-browser-choose")!;
  await act(async () => choose.click());
  await settle();
  return { answers, prompt: document.querySelector("#km-file-browser-overwrite")?.textContent ?? null };
}

describe("the save panel's overwrite question", () => {
  it.each([
    ["a file past the first page of a 300-file folder", "张三_报告.docx", true],
    ["a hidden file while hidden entries are off", ".草稿.docx", true],
    ["a new name, whose longer namesake does not count", "旧报告.DOCX", false],
    ["a new name", "新报告.docx", false],
  ])("%s", async (_, name, exists) => {
    const { answers, prompt } = await saveAs(name);
    if (exists) {
      expect(prompt).toContain(`「${name}」已存在，要替换它吗？`);
      expect(answers).toEqual([]);
      await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-replace")!.click());
      await settle();
      expect(answers).toEqual([`${FOLDER}/${name}`]);
    } else {
      expect(prompt).toBeNull();
      expect(answers).toEqual([`${FOLDER}/${name}`]);
    }
  });
});

describe("a typed path that names a file", () => {
  const enter = async (path: string) => {
    const input = document.querySelector<HTMLInputElement>("#km-file-browser-path")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, path);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
  };

  it("picks that file in the open dialog, as a file dialog's location field does", async () => {
    const answers: unknown[] = [];
    const req: DialogRequest = { id: 2, kind: "open", title: "", directory: false, multiple: true, defaultPath: FOLDER, filters: [], purpose: "" };
    await page.render(<FileBrowserPanel req={req} onAnswer={async (v) => void answers.push(v)} onCancel={() => answers.push("cancel")} />);
    await settle();
    await enter(`${FOLDER}/张三_报告.docx`);
    expect(document.querySelector("#km-file-browser-error")).toBeNull();
    expect(document.querySelector("#km-file-browser-choose")?.textContent).toBe("打开 (1)");
    await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-choose")!.click());
    await settle();
    expect(answers).toEqual([[`${FOLDER}/张三_报告.docx`]]);
  });

  it("becomes the folder and the file name in the save dialog", async () => {
    const answers: unknown[] = [];
    const req: DialogRequest = { id: 3, kind: "save", title: "", defaultPath: "报告.docx", filters: [] };
    await page.render(<FileBrowserPanel req={req} onAnswer={async (v) => void answers.push(v)} onCancel={() => answers.push("cancel")} />);
    await settle();
    await enter(`${FOLDER}/新的报告.docx`);
    expect(document.querySelector("#km-file-browser-error")).toBeNull();
    expect(document.querySelector<HTMLInputElement>("#km-file-browser-name")!.value).toBe("新的报告.docx");
    await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-choose")!.click());
    await settle();
    expect(answers).toEqual([`${FOLDER}/新的报告.docx`]);
  });
});

describe("a new folder made in the folder panel", () => {
  it("is made in the listed folder, listed again and chosen, and a refusal is shown", async () => {
    const made: string[] = [];
    installFakeBridge((c) => {
      if (c.command === "make_host_folder") {
        const name = String(c.args.name).trim();
        if (name.includes("/")) throw "文件夹名称不能包含「/」";
        made.push(`${c.args.path}/${name}`);
        return { path: `${c.args.path}/${name}` };
      }
      if (c.command !== "list_host_folder") return null;
      return {
        folder: "/home/u", parent: "/home", home: "/home/u", total: made.length, offset: 0, folderRefusal: null,
        entries: made.map((p) => ({ name: p.split("/").pop(), path: p, kind: "folder", link: false, hidden: false, size: 0, modified: 0, choosable: true, refusal: null })),
      };
    });
    const answers: unknown[] = [];
    const req: DialogRequest = { id: 4, kind: "open", title: "", directory: true, multiple: false, defaultPath: "", filters: [], purpose: "case_folder" };
    await page.render(<FileBrowserPanel req={req} onAnswer={async (v) => void answers.push(v)} onCancel={() => answers.push("cancel")} />);
    await settle();
    const type = async (name: string) => {
      await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-new-folder")!.click());
      const input = document.querySelector<HTMLInputElement>("#km-file-browser-new-name")!;
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, name);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-new-make")!.click());
      await settle();
    };
    await type("a/b");
    expect(document.querySelector("#km-file-browser-error")?.textContent).toBe("文件夹名称不能包含「/」");
    expect(made).toEqual([]);
    await type("张三案");
    expect(made).toEqual(["/home/u/张三案"]);
    expect(document.querySelector('[data-entry="张三案"]')?.getAttribute("aria-selected")).toBe("true");
    await act(async () => document.querySelector<HTMLButtonElement>("#km-file-browser-choose")!.click());
    await settle();
    expect(answers).toEqual([["/home/u/张三案"]]);
  });
});
