// The rules of the dialogs the page shows itself when its host has no native
// ones (the browser host): the request the host sends, the folder listing it
// answers, and the path arithmetic of breadcrumbs, typed paths and save names,
// as plain functions so they are tested without a page.

/** Event and command names; they must match src/shell/page_dialogs.h and page_bridge.h. */
export const DIALOG_REQUEST_EVENT = "__km.dialog-request";
export const DIALOG_CLOSED_EVENT = "__km.dialog-closed";
export const DIALOG_ANSWER_COMMAND = "__km.dialog.answer";
export const DIALOG_KEEP_ALIVE_COMMAND = "__km.dialog.keep_alive";
/** How often the page renews a shown dialog; the host's lease is several times longer. */
export const KEEP_ALIVE_MS = 2000;
/** Entries fetched per page of a folder listing. */
export const LIST_PAGE = 200;

export interface DialogFilterSpec {
  name: string;
  extensions: string[];
}

export type DialogRequest =
  | { id: number; kind: "open"; title: string; directory: boolean; multiple: boolean; defaultPath: string; filters: DialogFilterSpec[]; purpose: string }
  | { id: number; kind: "save"; title: string; defaultPath: string; filters: DialogFilterSpec[] }
  | { id: number; kind: "message" | "confirm"; title: string; message: string; messageKind: string };

const str = (v: unknown) => (typeof v === "string" ? v : "");

function readFilters(v: unknown): DialogFilterSpec[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((f): f is Record<string, unknown> => !!f && typeof f === "object")
    .map((f) => ({ name: str(f.name), extensions: Array.isArray(f.extensions) ? f.extensions.filter((e): e is string => typeof e === "string") : [] }));
}

/** The request in an event payload, or null when it is not one. */
export function readDialogRequest(p: unknown): DialogRequest | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (typeof o.id !== "number") return null;
  const base = { id: o.id, title: str(o.title) };
  switch (o.kind) {
    case "open":
      return { ...base, kind: "open", directory: o.directory === true, multiple: o.multiple === true, defaultPath: str(o.defaultPath), filters: readFilters(o.filters), purpose: str(o.purpose) };
    case "save":
      return { ...base, kind: "save", defaultPath: str(o.defaultPath), filters: readFilters(o.filters) };
    case "message":
    case "confirm":
      return { ...base, kind: o.kind, message: str(o.message), messageKind: str(o.messageKind) || "info" };
    default:
      return null;
  }
}

export interface HostEntry {
  name: string;
  /** Null when the name is not UTF-8: shown, never chosen. */
  path: string | null;
  kind: "folder" | "file" | "other";
  link: boolean;
  hidden: boolean;
  size: number;
  modified: number;
  choosable: boolean;
  refusal: string | null;
}

export interface HostFolderPage {
  folder: string;
  parent: string | null;
  home: string;
  total: number;
  offset: number;
  folderRefusal: string | null;
  entries: HostEntry[];
}

/** The listing answer read defensively (an older host may lack a key). */
export function readFolderPage(v: unknown): HostFolderPage {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const entries = Array.isArray(o.entries) ? o.entries : [];
  return {
    folder: str(o.folder),
    parent: typeof o.parent === "string" ? o.parent : null,
    home: str(o.home),
    total: typeof o.total === "number" ? o.total : entries.length,
    offset: typeof o.offset === "number" ? o.offset : 0,
    folderRefusal: typeof o.folderRefusal === "string" ? o.folderRefusal : null,
    entries: entries
      .filter((e): e is Record<string, unknown> => !!e && typeof e === "object")
      .map((e) => ({
        name: str(e.name),
        path: typeof e.path === "string" ? e.path : null,
        kind: e.kind === "folder" || e.kind === "file" ? e.kind : "other",
        link: e.link === true,
        hidden: e.hidden === true,
        size: typeof e.size === "number" ? e.size : 0,
        modified: typeof e.modified === "number" ? e.modified : 0,
        choosable: e.choosable === true,
        refusal: typeof e.refusal === "string" ? e.refusal : null,
      })),
  };
}

/** The folders from the root down to `folder`, each with the name it shows. */
export function breadcrumbs(folder: string): { label: string; path: string }[] {
  if (!folder.startsWith("/")) return folder ? [{ label: folder, path: folder }] : [];
  const out = [{ label: "/", path: "/" }];
  let path = "";
  for (const part of folder.split("/").filter(Boolean)) {
    path += "/" + part;
    out.push({ label: part, path });
  }
  return out;
}

/** `name` inside `folder`. */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

/**
 * What a typed path asks for: the folder to list and the start of the name
 * to complete ("/home/an" → "/home" and "an"; "/home/" → "/home/" and "").
 * Null for a text that is not an absolute path.
 */
export function splitTyped(typed: string): { folder: string; prefix: string } | null {
  const t = typed.trim();
  if (!t.startsWith("/")) return null;
  const cut = t.lastIndexOf("/");
  return { folder: cut === 0 ? "/" : t.slice(0, cut), prefix: t.slice(cut + 1) };
}

/** The refusal of a typed path, or null: absolute and without NUL. */
export function typedPathRefusal(typed: string, tr: (zh: string, en: string, ja: string) => string): string | null {
  const t = typed.trim();
  if (!t) return tr("请输入路径", "Enter a path", "パスを入力してください");
  if (t.includes("\0")) return tr("路径含有空字符（NUL），已拒绝", "The path holds a NUL character and was refused", "パスに NUL 文字が含まれているため拒否しました");
  if (!t.startsWith("/")) return tr("请输入以 / 开头的绝对路径", "Enter an absolute path starting with /", "/ で始まる絶対パスを入力してください");
  return null;
}

/** Where a save dialog starts and the name it proposes, from its default path. */
export function saveStart(defaultPath: string, home: string): { folder: string; name: string } {
  const d = defaultPath.trim();
  if (d.startsWith("/")) {
    const cut = d.lastIndexOf("/");
    return { folder: cut === 0 ? "/" : d.slice(0, cut), name: d.slice(cut + 1) };
  }
  return { folder: home, name: d.split("/").pop() ?? "" };
}

/** Whether a file name is one a save may use: not empty, no slash or NUL, not "." or "..". */
export function fileNameRefusal(name: string, tr: (zh: string, en: string, ja: string) => string): string | null {
  const n = name.trim();
  if (!n) return tr("请填写文件名", "Enter a file name", "ファイル名を入力してください");
  if (n.includes("/") || n.includes("\0") || n === "." || n === "..")
    return tr("文件名不能含有 / 或空字符", "A file name cannot hold / or NUL", "ファイル名に / や NUL は使えません");
  return null;
}

/** The name with the filter's first extension added when it has none of them. */
export function withExtension(name: string, filter: DialogFilterSpec | undefined): string {
  const n = name.trim();
  const exts = (filter?.extensions ?? []).filter((e) => e && e !== "*");
  if (exts.length === 0) return n;
  const lower = n.toLowerCase();
  if (exts.some((e) => lower.endsWith("." + e.toLowerCase()))) return n;
  return `${n}.${exts[0]}`;
}

/** Size as a dialog shows it. */
export function sizeLabel(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(1)} GB`;
}
