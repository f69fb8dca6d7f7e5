// Count pills and dots on a button's corner. The pill colours keep the text
// at a contrast of at least 4.5:1 (dark text on amber, white on a deep rose).
export type BadgeTone = "warn" | "danger";

const PILL: Record<BadgeTone, string> = {
  // #451a03 on #fbbf24: 9.6:1; white on #be123c: 6.0:1.
  warn: "bg-[#fbbf24] text-[#451a03]",
  danger: "bg-[#be123c] text-white",
};
const DOT: Record<BadgeTone | "ok", string> = { warn: "bg-amber-500", danger: "bg-rose-600", ok: "bg-emerald-500" };

/** A count's text: "99+" above 99. */
export const badgeText = (n: number) => (n > 99 ? "99+" : String(n));

export function CountBadge({ count, tone, label }: { count: number; tone: BadgeTone; label: string }) {
  return (
    <span
      className={`pointer-events-none absolute -right-1 -top-1 min-w-[16px] rounded-full px-1 text-center text-[9px] font-semibold leading-[14px] ${PILL[tone]}`}
      aria-label={label}
      data-badge={tone}
    >
      {badgeText(count)}
    </span>
  );
}

export function DotBadge({ tone, label }: { tone: BadgeTone | "ok"; label?: string }) {
  return (
    <span
      className={`pointer-events-none absolute right-1 top-1 h-1.5 w-1.5 rounded-full ${DOT[tone]}`}
      title={label}
      aria-label={label}
      role={label ? "img" : undefined}
      data-badge={`dot-${tone}`}
    />
  );
}
