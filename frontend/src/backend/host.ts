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
