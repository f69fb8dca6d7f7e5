// The page's only door to the desktop shell: invoke a command, listen to an
// event, the native dialogs, the window title and the file-drop events.
// Both page hosts (the window and the browser host) install the same bridge
// object before this module runs; nothing else here knows which host it is.

/** The object each page host places on `window` before the page script runs. */
export interface HostBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __km_host__?: HostBridge;
  }
}

// Reserved command and event names that the hosts answer themselves; they
// must match the names in the shell's page bridge (src/shell/page_bridge.h).
export const HOST_OPEN_DIALOG = "__km.dialog.open";
export const HOST_SAVE_DIALOG = "__km.dialog.save";
export const HOST_MESSAGE_DIALOG = "__km.dialog.message";
export const HOST_CONFIRM_DIALOG = "__km.dialog.confirm";
export const HOST_SAVE_TEXT_FILE = "__km.dialog.save_text_file";
export const HOST_SET_TITLE = "__km.window.set_title";
export const HOST_DRAG_DROP_EVENT = "__km.drag-drop";

function bridge(): HostBridge {
  const b = window.__km_host__;
  if (!b) throw new Error("desktop bridge unavailable");
  return b;
}

/** Runs a back-end command; rejects with the command's one error text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(String(e));
  }
}

/** Subscribes to a back-end event; resolves to the unsubscribe function. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  try {
    return bridge().listen(event, (p) => handler(p as T));
  } catch (e) {
    return Promise.reject(String(e));
  }
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  /** "case_folder": the folder becomes a case's own; an in-page dialog marks the folders a case may not bind. */
  purpose?: "case_folder";
}

/** The chosen path, the chosen paths when `multiple`, or null when cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke(HOST_OPEN_DIALOG, { ...options });
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The chosen path, or null when cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke(HOST_SAVE_DIALOG, { ...options });
}

/**
 * Asks where to save with the native save dialog, then the shell writes
 * `contents` (UTF-8) there: the page never names a path the lawyer did not
 * choose. The saved path, or null when cancelled; rejects with the write's
 * failure text.
 */
export function saveTextFile(options: SaveDialogOptions, contents: string): Promise<string | null> {
  return invoke<string | null>(HOST_SAVE_TEXT_FILE, { ...options, contents });
}

export type MessageKind = "info" | "warning" | "error";

/** Shows a native message box; resolves when it is closed. */
export function messageDialog(message: string, options: { title?: string; kind?: MessageKind } = {}): Promise<void> {
  return invoke<null>(HOST_MESSAGE_DIALOG, { message, ...options }).then(() => undefined);
}

/** Shows a native OK/Cancel box; true when OK was chosen. */
export function confirmDialog(message: string, options: { title?: string } = {}): Promise<boolean> {
  return invoke<boolean>(HOST_CONFIRM_DIALOG, { message, ...options }).then((v) => v === true);
}

/** Sets the title of the window "main" (the browser host sets the tab's). */
export function setWindowTitle(title: string): Promise<void> {
  document.title = title;
  return invoke<null>(HOST_SET_TITLE, { title }).then(() => undefined);
}

export interface DragDropEvent {
  type: "enter" | "over" | "leave" | "drop";
  paths: string[];
  position: { x: number; y: number };
}

/** Subscribes to files dragged over and dropped on the window. */
export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return listen<DragDropEvent>(HOST_DRAG_DROP_EVENT, handler);
}

// ---------------------------------------------------------------------------
// Large answers read as they arrive. An answer of every hit of a search can
// be tens of megabytes; parsed whole it holds the page for a second. In the
// browser host the answer is read from the response as its bytes come, the
// members before the list (the hit count first) handed over at once, and the
// list parsed a network chunk at a time, the page getting its turn between
// chunks. The window's bridge hands over parsed values only, so there the
// answer comes whole.

// The browser host's command route and the key under which the bridge keeps
// the page's token: they must match src/shell/browser_host.h
// (kInvokeRoutePrefix) and src/shell/bridge_script.cpp.
export const BROWSER_INVOKE_ROUTE = "/__km/invoke/";
export const BROWSER_TOKEN_KEY = "__km_token";

/**
 * Splits the text of `{"ok": {…, "<listKey>": [ … ], …}}` as it arrives:
 * `push` takes the next piece of text, `finish` the end. The members before
 * the list go to `onHead` as soon as the list begins; each push's complete
 * list elements go to `onItems`. A body that is not such an answer (an
 * error, another shape) is kept whole and given back by `finish` parsed.
 */
export class ListAnswerReader {
  private text = "";
  private pos = 0; // next character to scan
  private depth = 0;
  private inString = false;
  private escaped = false;
  private headEnd = -1; // index just after the list's "["
  private itemStart = -1; // start of the elements not yet handed over
  private listEnd = -1; // index of the list's "]"
  private whole = false; // not an answer with the list: parsed at the end
  private readonly items: unknown[] = [];
  private head: Record<string, unknown> | null = null;

  constructor(
    private readonly listKey: string,
    private readonly onHead: (head: Record<string, unknown>) => void = () => {},
    private readonly onItems: (items: unknown[]) => void = () => {},
  ) {}

  push(piece: string): void {
    this.text += piece;
    if (this.whole || this.listEnd >= 0) return;
    if (this.pos === 0) {
      if (this.text.length < 6) return;
      if (!this.text.startsWith('{"ok":')) {
        this.whole = true;
        return;
      }
    }
    this.scan();
  }

  /** The answer's value (the list complete), or the parsed body when it was not such an answer. */
  finish(): { ok: true; value: unknown } | { ok: false; error: string } {
    if (this.whole || this.headEnd < 0 || this.listEnd < 0) return settleBody(this.text);
    const tail = this.text.slice(this.listEnd + 1).replace(/}\s*$/, "");
    const value = JSON.parse(this.text.slice(6, this.headEnd) + "]" + tail) as Record<string, unknown>;
    value[this.listKey] = this.items;
    return { ok: true, value };
  }

  private scan(): void {
    const t = this.text;
    // Depth 1 is the envelope, 2 the answer, 3 the list, 4 an element.
    let lastBoundary = -1; // a comma between two elements, or the list's end
    for (let i = this.pos; i < t.length; i++) {
      const c = t.charCodeAt(i);
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (c === 92) this.escaped = true; // backslash
        else if (c === 34) this.inString = false;
        continue;
      }
      if (c === 34) {
        this.inString = true;
      } else if (c === 123 || c === 91) {
        this.depth++;
        if (c === 91 && this.depth === 3 && this.headEnd < 0 && this.isListKeyBefore(i)) {
          this.headEnd = i + 1;
          this.itemStart = i + 1;
          this.head = JSON.parse(t.slice(6, i) + "[]}") as Record<string, unknown>;
          this.onHead(this.head);
        }
      } else if (c === 125 || c === 93) {
        this.depth--;
        if (c === 93 && this.depth === 2 && this.headEnd >= 0 && this.listEnd < 0) {
          this.listEnd = i;
          lastBoundary = i;
          break;
        }
      } else if (c === 44 && this.depth === 3 && this.headEnd >= 0) {
        lastBoundary = i;
      }
    }
    this.pos = this.listEnd >= 0 ? this.listEnd + 1 : t.length;
    if (lastBoundary > this.itemStart) {
      const slice = t.slice(this.itemStart, lastBoundary).replace(/^,/, "");
      if (slice.trim() !== "") {
        const parsed = JSON.parse("[" + slice + "]") as unknown[];
        for (const v of parsed) this.items.push(v);
        this.onItems(parsed);
      }
      this.itemStart = lastBoundary;
    }
    // What is handed over is dropped, so the text held stays one chunk long.
    if (this.listEnd < 0 && this.headEnd >= 0 && this.itemStart > this.headEnd + 65536) {
      const cut = this.itemStart;
      const head = this.text.slice(0, this.headEnd);
      this.text = head + this.text.slice(cut);
      this.pos -= cut - this.headEnd;
      this.itemStart = this.headEnd;
    }
  }

  // Whether the "[" at `i` opens the answer's member `listKey`.
  private isListKeyBefore(i: number): boolean {
    const key = `${JSON.stringify(this.listKey)}:`;
    return this.text.slice(Math.max(0, i - key.length), i) === key;
  }
}

function settleBody(text: string): { ok: true; value: unknown } | { ok: false; error: string } {
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return { ok: false, error: "invalid answer" };
  }
  if (body !== null && typeof body === "object" && Object.prototype.hasOwnProperty.call(body, "ok")) {
    return { ok: true, value: (body as { ok: unknown }).ok };
  }
  const err = body !== null && typeof body === "object" ? (body as { err?: unknown }).err : undefined;
  return { ok: false, error: typeof err === "string" ? err : "invalid answer" };
}

/** The most text of a streamed answer parsed in one task (about 3 ms of parsing). */
const LIST_PIECE_CHARS = 128 * 1024;

/** Resolves in a later task, after the page has had its turn. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof MessageChannel !== "function") return void setTimeout(resolve, 0);
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(null);
  });
}

/** Whether the page runs in the browser host (not the desktop window). */
function inBrowserHost(): boolean {
  const w = window as unknown as { webkit?: { messageHandlers?: { km?: unknown } } };
  return typeof fetch === "function" && !w.webkit?.messageHandlers?.km && typeof location !== "undefined" && location.protocol.startsWith("http");
}

function browserToken(): string {
  try {
    return sessionStorage.getItem(BROWSER_TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

/**
 * Runs a command whose answer is an object holding one long list under
 * `listKey`; resolves to the whole answer like `invoke`. In the browser host
 * `onHead` receives the members before the list as soon as they arrive, and
 * the list is parsed piece by piece as it streams in; in the window the
 * answer comes whole and `onHead` is not called.
 */
export async function invokeListAnswer<T = unknown>(
  command: string,
  args: Record<string, unknown>,
  listKey: string,
  onHead?: (head: Record<string, unknown>) => void,
): Promise<T> {
  if (!inBrowserHost()) return invoke<T>(command, args);
  let response: Response;
  try {
    response = await fetch(BROWSER_INVOKE_ROUTE + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + browserToken() },
      body: JSON.stringify(args),
    });
  } catch (e) {
    throw String(e);
  }
  const reader = new ListAnswerReader(listKey, onHead);
  const body = response.body;
  if (!body) {
    reader.push(await response.text());
  } else {
    const decoder = new TextDecoder();
    const stream = body.getReader();
    for (;;) {
      const { done, value } = await stream.read();
      if (done) break;
      // A busy page gets what arrived meanwhile in one read: it is parsed in
      // pieces, the page getting its turn between them.
      let piece: string;
      try {
        piece = decoder.decode(value, { stream: true });
      } catch {
        throw "invalid answer";
      }
      for (let at = 0; at < piece.length; at += LIST_PIECE_CHARS) {
        if (at > 0) await nextTask();
        try {
          reader.push(piece.slice(at, at + LIST_PIECE_CHARS));
        } catch {
          throw "invalid answer";
        }
      }
    }
    reader.push(decoder.decode());
  }
  let end: ReturnType<ListAnswerReader["finish"]>;
  try {
    end = reader.finish();
  } catch {
    throw "invalid answer";
  }
  if (!end.ok) throw end.error;
  return end.value as T;
}
