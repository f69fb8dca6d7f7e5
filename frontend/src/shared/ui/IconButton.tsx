// A button that shows only an icon: its label is both the accessible name and
// the tooltip, and the icon stays out of the accessibility tree. Toggles say
// whether they are on with `aria-pressed`.
import type { LucideIcon } from "lucide-react";
import type { ButtonHTMLAttributes, ReactNode } from "react";

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children" | "title" | "aria-label"> {
  icon: LucideIcon;
  label: string;
  /** Set for a toggle: true while it is on. */
  pressed?: boolean;
  iconSize?: number;
  /** Drawn over the button's corner (a count or a dot). */
  badge?: ReactNode;
}

export function IconButton({ icon: Icon, label, pressed, iconSize = 18, badge, className, ...rest }: IconButtonProps) {
  return (
    <button type="button" {...rest} className={`relative ${className ?? ""}`} title={label} aria-label={label} aria-pressed={pressed}>
      <Icon size={iconSize} strokeWidth={1.75} aria-hidden="true" focusable="false" />
      {badge}
    </button>
  );
}
