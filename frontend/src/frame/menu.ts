// The application menu's one item, advanced mode: its id (the back end's
// menu handler acts on it), its texts in the interface language, and its
// accelerator, Ctrl+Shift+A, which the window's GTK menu and the page's own
// item in the browser host share (src/shell/window_host.cpp).
import { invoke } from "../backend/host";

export const TOGGLE_ADVANCED_MODE = "toggle_advanced_mode";
export const HOST_MENU_EVENT = "__km.menu.event";
export const HOST_MENU_ITEM = "__km.menu.set_item";
export const ADVANCED_MODE_ACCELERATOR = "Ctrl+Shift+A";

type Tr = (zh: string, en: string, ja: string) => string;

/** The item's label and its menu's label in the interface language. */
export function advancedMenuTexts(tr: Tr): { label: string; menu: string } {
  return { label: tr("进阶模式", "Advanced Mode", "上級モード"), menu: tr("视图", "View", "表示") };
}

/** Whether the key press is the item's accelerator (Ctrl, or ⌘, with Shift and A). */
export function isAdvancedModeAccelerator(e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean; altKey: boolean; key: string }): boolean {
  return (e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.key.toLowerCase() === "a";
}

/** Runs the item as the window's menu does: the back end flips the setting
 * and sends "advanced-mode-changed". */
export function chooseAdvancedModeItem(): Promise<unknown> {
  return invoke(HOST_MENU_EVENT, { id: TOGGLE_ADVANCED_MODE });
}

/** Gives the window's menu item its texts and mark (the browser host ignores it). */
export function describeAdvancedModeItem(tr: Tr, checked: boolean): Promise<unknown> {
  return invoke(HOST_MENU_ITEM, { id: TOGGLE_ADVANCED_MODE, ...advancedMenuTexts(tr), checked });
}
