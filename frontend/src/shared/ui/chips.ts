// The colour names the case views' tables use, as chip, badge and dot
// classes. Only these fixed names reach a class list: a colour sent by the
// back end never does.
export type ChipColour = "slate" | "rose" | "amber" | "emerald" | "indigo" | "sky" | "violet" | "teal" | "slate-dark";

const CHIP: Record<ChipColour, string> = {
  slate: "bg-slate-100 text-slate-700 border-slate-200 dark:bg-slate-800 dark:text-slate-200 dark:border-slate-700",
  "slate-dark": "bg-slate-700 text-white border-slate-700 dark:bg-slate-300 dark:text-slate-900",
  rose: "bg-rose-50 text-rose-700 border-rose-200 dark:bg-rose-950/50 dark:text-rose-200 dark:border-rose-800",
  amber: "bg-amber-50 text-amber-800 border-amber-200 dark:bg-amber-950/50 dark:text-amber-200 dark:border-amber-800",
  emerald: "bg-emerald-50 text-emerald-700 border-emerald-200 dark:bg-emerald-950/50 dark:text-emerald-200 dark:border-emerald-800",
  indigo: "bg-indigo-50 text-indigo-700 border-indigo-200 dark:bg-indigo-950/50 dark:text-indigo-200 dark:border-indigo-800",
  sky: "bg-sky-50 text-sky-700 border-sky-200 dark:bg-sky-950/50 dark:text-sky-200 dark:border-sky-800",
  violet: "bg-violet-50 text-violet-700 border-violet-200 dark:bg-violet-950/50 dark:text-violet-200 dark:border-violet-800",
  teal: "bg-teal-50 text-teal-700 border-teal-200 dark:bg-teal-950/50 dark:text-teal-200 dark:border-teal-800",
};

const DOT: Record<ChipColour, string> = {
  slate: "bg-slate-400",
  "slate-dark": "bg-slate-700 dark:bg-slate-300",
  rose: "bg-rose-500",
  amber: "bg-amber-500",
  emerald: "bg-emerald-500",
  indigo: "bg-indigo-500",
  sky: "bg-sky-500",
  violet: "bg-violet-500",
  teal: "bg-teal-500",
};

export const chipClass = (c: ChipColour) => `inline-flex items-center gap-1 rounded border px-1.5 py-0.5 text-[11px] font-medium ${CHIP[c]}`;
export const dotClass = (c: ChipColour) => `inline-block h-2 w-2 shrink-0 rounded-full ${DOT[c]}`;
