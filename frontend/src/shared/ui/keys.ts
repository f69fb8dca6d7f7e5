// The keyboard rules of the shared menus and dialogs as plain functions, so
// the components stay thin and the rules are tested without a page.

/** What a key does in an open menu of `count` items whose focused item is `index` (-1: none). */
export type MenuKeyAction = { focus: number } | { close: true } | null;

export function menuKeyAction(key: string, index: number, count: number): MenuKeyAction {
  if (key === "Escape") return { close: true };
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return { focus: index < 0 ? 0 : (index + 1) % count };
    case "ArrowUp":
      return { focus: index < 0 ? count - 1 : (index - 1 + count) % count };
    case "Home":
      return { focus: 0 };
    case "End":
      return { focus: count - 1 };
    case "Tab":
      // Leaving the menu by Tab closes it, as a native menu does.
      return { close: true };
    default:
      return null;
  }
}

/**
 * Where Tab moves inside a dialog holding `count` focusable elements when the
 * focus is on `index` (-1: outside them): it wraps at both ends so the focus
 * never leaves the dialog. Null: nothing to focus.
 */
export function trapTab(index: number, count: number, backwards: boolean): number | null {
  if (count === 0) return null;
  if (index < 0) return backwards ? count - 1 : 0;
  return backwards ? (index - 1 + count) % count : (index + 1) % count;
}

/**
 * What a key does inside a dialog: Escape closes it; Tab and Shift+Tab move
 * to the next or previous of `focusables` (wrapping). Returns whether the key
 * was handled (the caller then suppresses the browser's own action).
 */
export function dialogKey<T extends { focus(): void }>(
  e: { key: string; shiftKey: boolean },
  focusables: readonly T[],
  active: unknown,
  onClose: () => void,
): boolean {
  if (e.key === "Escape") {
    onClose();
    return true;
  }
  if (e.key !== "Tab") return false;
  const next = trapTab(focusables.indexOf(active as T), focusables.length, e.shiftKey);
  if (next !== null) focusables[next].focus();
  return true;
}

/** The elements a dialog's focus trap cycles through, in document order. */
export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The one attribute every full-window modal overlay carries; page-turning keys ignore events while one is open. */
export const MODAL_ATTR = "data-km-modal";

/** Whether a full-window modal overlay is open in `doc`. */
export function modalOpen(doc: Pick<Document, "querySelector"> = document): boolean {
  return doc.querySelector(`[${MODAL_ATTR}]`) !== null;
}
