// Closing a popup: Escape anywhere, or a mouse press outside the element
// that holds the popup and its button.
import { RefObject, useEffect } from "react";

export function useDismiss(open: boolean, ref: RefObject<HTMLElement | null>, onClose: () => void): void {
  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("mousedown", press);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", press);
      window.removeEventListener("keydown", key);
    };
  }, [open, ref, onClose]);
}
