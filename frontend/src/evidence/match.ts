// Finding documents of a case by name: the text normalisation that lets
// full-width letters and Chinese punctuation match their plain forms, the
// document match (title, file name, path, folder and type), the marked runs
// of a matched text, the folder labels of the dossier tree and the file kind
// shown as a row's icon. Pure functions, shared by the sidebar and the palette.
import type { DocumentSummary } from "../shared/records";

const PUNCTUATION: Readonly<Record<string, string>> = {
  "\u3000": " ",
  "【": "[", "〔": "[", "［": "[",
  "】": "]", "〕": "]", "］": "]",
  "「": '"', "」": '"', "『": '"', "』": '"', "“": '"', "”": '"',
  "‘": "'", "’": "'",
  "、": ",",
  "。": ".",
  "—": "-", "–": "-", "―": "-",
};

/**
 * The text as searches compare it, one UTF-16 unit for one, so positions in
 * the result are positions in the text: full-width ASCII becomes ASCII, the
 * ideographic space a space, Chinese brackets, quotes and stops their ASCII
 * forms, and everything lower-cased (a unit whose lower case would be longer
 * is kept as it is).
 */
export function normalizeSearchText(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xff01 && c <= 0xff5e) {
      out += String.fromCharCode(c - 0xfee0).toLowerCase();
      continue;
    }
    const ch = text[i];
    const p = PUNCTUATION[ch];
    if (p !== undefined) {
      out += p;
      continue;
    }
    const lower = ch.toLowerCase();
    out += lower.length === 1 ? lower : ch;
  }
  return out;
}

const WHITESPACE = /\s+/g;
const noSpace = (s: string) => s.replace(WHITESPACE, "");

/** The query's tokens: normalised, trimmed, split at whitespace; none for a blank query. */
export function queryTokens(query: string): string[] {
  const q = normalizeSearchText(query).trim();
  return q ? q.split(/\s+/) : [];
}

/** A document with its searched texts normalised once, so a keystroke only compares. */
export interface PreparedDocument {
  doc: DocumentSummary;
  title: string;
  titleNs: string;
  fileName: string;
  fileNs: string;
  /** Whether the document has a file name that differs from its title. */
  fileDiffers: boolean;
  hay: string;
  hayNs: string;
}

export function prepareDocument(doc: DocumentSummary, folderLabel = "", typeLabel = ""): PreparedDocument {
  const title = normalizeSearchText(doc.doc_title ?? "");
  const fileName = normalizeSearchText(doc.file_name ?? "");
  // The stored path is not searched: it holds the folders above the case (the
  // case folder's own name among them) and changes when the file is re-homed;
  // the folder label is the part of it that belongs to the case.
  const hay = [title, fileName, normalizeSearchText(folderLabel), normalizeSearchText(typeLabel)].join("\n");
  return {
    doc,
    title,
    titleNs: noSpace(title),
    fileName,
    fileNs: noSpace(fileName),
    fileDiffers: Boolean(doc.file_name) && doc.file_name !== doc.doc_title,
    hay,
    hayNs: noSpace(hay),
  };
}

export interface DocumentMatch {
  matches: boolean;
  /** Every token is in the title: the title is the place to mark. */
  inTitle: boolean;
  /** Not in the title, but a token is in the file name (which differs from the title): show it as a second line. */
  inFileName: boolean;
}

const everyToken = (tokens: string[], a: string, b: string) => tokens.every((t) => a.includes(t) || b.includes(t));

/** The match of pre-normalised tokens (`queryTokens`) against a prepared document. */
export function matchPrepared(p: PreparedDocument, tokens: string[]): DocumentMatch {
  if (tokens.length === 0) return { matches: true, inTitle: false, inFileName: false };
  if (!everyToken(tokens, p.hay, p.hayNs)) return { matches: false, inTitle: false, inFileName: false };
  const inTitle = everyToken(tokens, p.title, p.titleNs);
  const inFileName = !inTitle && p.fileDiffers && tokens.some((t) => p.fileName.includes(t) || p.fileNs.includes(t));
  return { matches: true, inTitle, inFileName };
}

/** Whether `doc` matches `query` by its title, file name, folder label or type label. */
export function matchDocument(doc: DocumentSummary, query: string, folderLabel = "", typeLabel = ""): DocumentMatch {
  return matchPrepared(prepareDocument(doc, folderLabel, typeLabel), queryTokens(query));
}

export interface Segment {
  text: string;
  marked: boolean;
}

/**
 * `text` cut into marked and unmarked runs for `query`: each occurrence of a
 * token in the normalised text is marked, and so is each occurrence in the
 * text with its whitespace removed, from its first to its last character in
 * the text (so a match may span spaces).
 */
export function highlightSegments(text: string, query: string): Segment[] {
  const tokens = queryTokens(query);
  if (!text) return [];
  if (tokens.length === 0) return [{ text, marked: false }];
  const norm = normalizeSearchText(text);
  const marked = new Uint8Array(text.length);
  for (const t of tokens) {
    for (let at = norm.indexOf(t); at >= 0; at = norm.indexOf(t, at + t.length)) marked.fill(1, at, at + t.length);
  }
  // The whitespace-free pass, with each kept unit's position in the text.
  const positions: number[] = [];
  let ns = "";
  for (let i = 0; i < norm.length; i++) {
    if (!/\s/.test(norm[i])) {
      ns += norm[i];
      positions.push(i);
    }
  }
  for (const raw of tokens) {
    const t = noSpace(raw);
    if (!t) continue;
    for (let at = ns.indexOf(t); at >= 0; at = ns.indexOf(t, at + 1)) marked.fill(1, positions[at], positions[at + t.length - 1] + 1);
  }
  const out: Segment[] = [];
  let start = 0;
  for (let i = 1; i <= text.length; i++) {
    if (i === text.length || marked[i] !== marked[start]) {
      out.push({ text: text.slice(start, i), marked: marked[start] === 1 });
      start = i;
    }
  }
  return out;
}

// The vault's verified copy of an original, which the back end's start-up
// repair makes the stored path: out/vault/sources/<case id>/<digest>/<name>.
// Its folders are the vault's, not the lawyer's.
const ARCHIVED_COPY = /^(?:.*\/)?out\/vault\/sources\/[^/]+\/[0-9a-f]{12}\/[^/]+$/;

/** The folder parts of a relative path: slashes either way, empty parts dropped, the file name left out; none for the vault's copy of an original. */
function folderParts(relPath: string | null | undefined): string[] {
  const path = (relPath ?? "").replace(/\\/g, "/");
  if (ARCHIVED_COPY.test(path)) return [];
  const parts = path.split("/").filter((p) => p !== "");
  return parts.slice(0, -1);
}

/**
 * Each document's folder label, in the order of `docs`: its folders below
 * the ones every foldered document shares (when two or more have folders),
 * only the last folder when it is the one document with folders, joined by
 * " / "; `rootLabel` when none remain.
 */
export function folderLabels(docs: readonly Pick<DocumentSummary, "file_rel_path">[], rootLabel: string): string[] {
  const all = docs.map((d) => folderParts(d.file_rel_path));
  const foldered = all.filter((p) => p.length > 0);
  let shared = 0;
  if (foldered.length >= 2) {
    const first = foldered[0];
    while (shared < first.length && foldered.every((p) => p.length > shared && p[shared] === first[shared])) shared++;
  }
  return all.map((parts) => {
    let rest = parts.slice(shared);
    if (foldered.length === 1 && rest.length > 1) rest = rest.slice(-1);
    return rest.length > 0 ? rest.join(" / ") : rootLabel;
  });
}

export type FileKind = "image" | "sheet" | "audio" | "video" | "document";

const KINDS: Readonly<Record<string, FileKind>> = {};
for (const [kind, exts] of [
  ["image", "png jpg jpeg webp bmp tif tiff heic gif"],
  ["sheet", "xls xlsx csv"],
  ["audio", "mp3 wav m4a aac flac ogg opus"],
  ["video", "mp4 mov mkv avi webm"],
] as const) {
  for (const e of exts.split(" ")) (KINDS as Record<string, FileKind>)[e] = kind;
}

/** The extension of a name: after its last dot, lower-cased; none when the dot is its first or last character. */
export function extensionOf(name: string): string | null {
  const base = name.replace(/\\/g, "/").split("/").pop() ?? "";
  const dot = base.lastIndexOf(".");
  if (dot <= 0 || dot === base.length - 1) return null;
  return base.slice(dot + 1).toLowerCase();
}

/** The icon kind of a document, by the extension of its file name, else its path, else its title. */
export function fileKind(doc: Pick<DocumentSummary, "file_name" | "file_rel_path" | "doc_title">): FileKind {
  const name = [doc.file_name, doc.file_rel_path, doc.doc_title].find((s) => (s ?? "") !== "") ?? "";
  const ext = extensionOf(name);
  return (ext !== null && KINDS[ext]) || "document";
}
