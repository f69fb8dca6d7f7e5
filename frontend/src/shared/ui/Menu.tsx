// A button that opens a menu: `aria-haspopup`, `aria-expanded` and
// `aria-controls` on the button; the menu closes on Escape (focus back on the
// button), a press outside, Tab or a choice; the arrow keys, Home and End move
// between its items, and opening it by keyboard focuses the first item.
import { ReactNode, useCallback, useId, useRef, useState, KeyboardEvent as ReactKeyboardEvent } from "react";
import { menuKeyAction } from "./keys";
import { useDismiss } from "./useDismiss";

export interface MenuButtonProps {
  /** The button's accessible name (also its tooltip). */
  label: string;
  /** What the button shows: an icon, a short text. */
  children: ReactNode;
  buttonClassName?: string;
  buttonId?: string;
  /** Classes placing the menu relative to the button's wrapper. */
  menuClassName: string;
  /** The menu's items (role "menuitem", or "menuitemradio" for a choice of one); each calls `close` when chosen. */
  items: (close: () => void) => ReactNode;
  /** A heading inside the menu, not an item. */
  heading?: string;
}

export function MenuButton(p: MenuButtonProps) {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const menuId = useId();

  const close = useCallback(() => setOpen(false), []);
  const closeToButton = useCallback(() => {
    setOpen(false);
    button.current?.focus();
  }, []);
  useDismiss(open, wrap, close);

  const items = () => Array.from(menu.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])') ?? []);
  const onMenuKey = (e: ReactKeyboardEvent) => {
    const list = items();
    const action = menuKeyAction(e.key, list.indexOf(document.activeElement as HTMLElement), list.length);
    if (!action) return;
    if (e.key !== "Tab") e.preventDefault();
    if ("close" in action) {
      e.stopPropagation();
      if (e.key === "Tab") close();
      else closeToButton();
    } else list[action.focus]?.focus();
  };
  const onButtonKey = (e: ReactKeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setOpen(true);
      requestAnimationFrame(() => {
        const list = items();
        list[e.key === "ArrowUp" ? list.length - 1 : 0]?.focus();
      });
    }
  };

  return (
    <div className="relative" ref={wrap}>
      <button
        ref={button}
        type="button"
        id={p.buttonId}
        className={p.buttonClassName}
        title={p.label}
        aria-label={p.label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => {
          const opening = !open;
          setOpen(opening);
          // A click with the keyboard (Enter, Space) puts the focus on the first item.
          if (opening) requestAnimationFrame(() => {
            if (document.activeElement === button.current && button.current?.matches(":focus-visible")) items()[0]?.focus();
          });
        }}
        onKeyDown={onButtonKey}
      >
        {p.children}
      </button>
      {open && (
        <div
          ref={menu}
          id={menuId}
          role="menu"
          aria-label={p.heading ?? p.label}
          className={`z-50 rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-1 text-[var(--km-text)] shadow ${p.menuClassName}`}
          onKeyDown={onMenuKey}
        >
          {p.heading && (
            <div className="px-2 py-1 text-[10px] text-[var(--km-text-secondary)]" aria-hidden="true">
              {p.heading}
            </div>
          )}
          {p.items(closeToButton)}
        </div>
      )}
    </div>
  );
}
