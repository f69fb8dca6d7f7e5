// A full-window modal dialog: a scrim, `role="dialog"` with `aria-modal` and
// its title as the accessible name, Escape to close, the focus kept inside
// (Tab wraps), put on the first field when it opens and given back to where
// it was when it closes. It carries the one modal marker (MODAL_ATTR).
import { KeyboardEvent, ReactNode, useEffect, useId, useRef } from "react";
import { dialogKey, FOCUSABLE, MODAL_ATTR } from "./keys";

export interface DialogProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  /** Buttons at the foot of the dialog. */
  footer?: ReactNode;
  widthClassName?: string;
  id?: string;
}

export function Dialog(p: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onClose = useRef(p.onClose);
  onClose.current = p.onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("[autofocus]") ?? box.current?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);

  const onKey = (e: KeyboardEvent) => {
    const list = Array.from(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? []);
    if (dialogKey(e, list, document.activeElement, () => onClose.current())) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-black/30 p-4" {...{ [MODAL_ATTR]: "" }}>
      <div
        ref={box}
        id={p.id}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKey}
        className={`flex max-h-full flex-col rounded-xl border border-[var(--km-border-strong)] bg-[var(--km-surface)] text-[var(--km-text)] shadow-[var(--km-panel-shadow)] outline-none ${p.widthClassName ?? "w-[520px] max-w-full"}`}
      >
        <h2 id={titleId} className="border-b border-[var(--km-border)] px-5 py-3 text-sm font-semibold">
          {p.title}
        </h2>
        <div className="min-h-0 flex-1 overflow-auto px-5 py-4 text-sm">{p.children}</div>
        {p.footer && <div className="flex justify-end gap-2 border-t border-[var(--km-border)] px-5 py-3">{p.footer}</div>}
      </div>
    </div>
  );
}
