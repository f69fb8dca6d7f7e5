import { describe, expect, it } from "vitest";
import { breadcrumbs, fileNameRefusal, readDialogRequest, readFolderPage, saveStart, splitTyped, typedPathRefusal, withExtension } from "./pageDialogs";

const tr = (zh: string) => zh;

describe("the in-page dialogs' path rules", () => {
  it("breadcrumbs run from the root to the folder", () => {
    expect(breadcrumbs("/home/ana/案件")).toEqual([
      { label: "/", path: "/" }, { label: "home", path: "/home" }, { label: "ana", path: "/home/ana" }, { label: "案件", path: "/home/ana/案件" },
    ]);
    expect(breadcrumbs("/")).toEqual([{ label: "/", path: "/" }]);
  });

  it("a typed path asks to complete its last part inside its folder", () => {
    const table: [string, ReturnType<typeof splitTyped>][] = [
      ["/home/an", { folder: "/home", prefix: "an" }],
      ["/home/", { folder: "/home", prefix: "" }],
      ["/ho", { folder: "/", prefix: "ho" }],
      ["  /tmp/x ", { folder: "/tmp", prefix: "x" }],
      ["home/ana", null],
      ["", null],
    ];
    for (const [typed, want] of table) expect(splitTyped(typed), typed).toEqual(want);
  });

  it("refuses relative paths, NUL and empty text before asking the host", () => {
    expect(typedPathRefusal("cases/a", tr)).toMatch(/绝对路径/);
    expect(typedPathRefusal("/tmp/\0x", tr)).toMatch(/NUL/);
    expect(typedPathRefusal(" ", tr)).toMatch(/请输入/);
    expect(typedPathRefusal("/tmp", tr)).toBeNull();
  });

  it("a save starts where its default path points and keeps its proposed name", () => {
    expect(saveStart("/srv/out/报告_20240501.docx", "/home/a")).toEqual({ folder: "/srv/out", name: "报告_20240501.docx" });
    expect(saveStart("报告.docx", "/home/a")).toEqual({ folder: "/home/a", name: "报告.docx" });
    expect(saveStart("/r.md", "/home/a")).toEqual({ folder: "/", name: "r.md" });
  });

  it("a save name gets the filter's extension once and refuses names no file can have", () => {
    const word = { name: "Word", extensions: ["docx"] };
    expect(withExtension("报告", word)).toBe("报告.docx");
    expect(withExtension("报告.DOCX", word)).toBe("报告.DOCX");
    expect(withExtension("notes.txt", undefined)).toBe("notes.txt");
    for (const bad of ["", "  ", "a/b", ".", "..", "x\0y"]) expect(fileNameRefusal(bad, tr), bad).not.toBeNull();
    expect(fileNameRefusal("报告 (1).docx", tr)).toBeNull();
  });

  it("reads only well-formed requests and listings", () => {
    expect(readDialogRequest({ id: 3, kind: "open", directory: true, title: "t", filters: [{ name: "PDF", extensions: ["pdf", 1] }] })).toEqual({
      id: 3, kind: "open", title: "t", directory: true, multiple: false, defaultPath: "", filters: [{ name: "PDF", extensions: ["pdf"] }], purpose: "",
    });
    expect(readDialogRequest({ id: "3", kind: "open" })).toBeNull();
    expect(readDialogRequest({ id: 1, kind: "format-disk" })).toBeNull();
    const page = readFolderPage({ folder: "/a", entries: [{ name: "x\uFFFD", path: null, kind: "file", choosable: false, refusal: "名称不是有效的 UTF-8 文本" }] });
    expect(page.entries[0]).toMatchObject({ path: null, choosable: false, kind: "file" });
    expect(page.total).toBe(1);
  });
});
