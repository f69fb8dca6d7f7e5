// Number formatters shared by several views: byte sizes, amounts in cents and
// durations in seconds.

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

/** "0 B" for anything not a finite positive number; B, KB, MB with one decimal, GB with two. */
export function formatBytes(value: unknown): string {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(2)} GB`;
}

/** The list form: empty instead of "0 B", and nothing larger than MB. */
export function formatBytesShort(value: unknown): string {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return "";
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  return `${(n / MB).toFixed(1)} MB`;
}

const centsFormat = new Intl.NumberFormat("zh-CN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

/** Integer cents as an amount with exactly two decimals and zh-CN grouping. */
export function formatCents(cents: number): string {
  return centsFormat.format(cents / 100);
}

const two = (n: number) => String(n).padStart(2, "0");

/** "h:mm:ss" from one hour on, else "mm:ss"; negatives count as 0, fractions dropped. */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${two(m)}:${two(rest)}`;
}
