// The timeline's date display rule: the date label, the time label and the
// raw text as a tooltip, read from an event's sort date, precision, time and
// the date as the source wrote it. Dates look the same in every language.
import type { ChipColour } from "../shared/ui/chips";
import type { TimelineEvent } from "../shared/records";

export interface DateDisplay {
  date: string;
  time: string | null;
  /** The raw text, when it says more than the label. */
  raw: string | null;
}

// A time standing as a whole word: H:MM or HH:MM (hours 0-29 as written), optionally :SS.
const TIME_IN_RAW = /(?<![\d:])([0-9]|[0-2][0-9]):([0-5][0-9])(?::([0-5][0-9]))?(?![\d:])/u;
const TRAILING_TIME = /\s+\d{1,2}:\d{2}(?::\d{2})?$/u;
const SORT_DATE = /^(\d{4})-(\d{2})-(\d{2})/;
const RAW_DATE = /(\d{4})[年./-](\d{1,2})(?:[月./-](\d{1,2})日?)?/u;

const pad = (s: string) => s.padStart(2, "0");

export function dateDisplay(e: Pick<TimelineEvent, "event_date_raw" | "event_date_sort" | "date_precision" | "event_time">): DateDisplay {
  const raw = (e.event_date_raw ?? "").trim();
  const sort = (e.event_date_sort ?? "").trim();
  const precision = e.date_precision;
  let time: string | null = (e.event_time ?? "").trim() || null;
  if (!time && raw) {
    const m = TIME_IN_RAW.exec(raw);
    if (m) time = m[0];
  }
  let date = "";
  const s = SORT_DATE.exec(sort);
  if (s) {
    date = precision === "year" ? s[1] : precision === "month" ? `${s[1]}-${s[2]}` : `${s[1]}-${s[2]}-${s[3]}`;
  } else if (raw) {
    // A time goes first: with the spaces gone, "2020/1/2 08:00" would read as day 20.
    const cleaned = raw.replace(new RegExp(TIME_IN_RAW.source, "gu"), " ").replace(/[【】[\]\s]/gu, "");
    const m = RAW_DATE.exec(cleaned);
    if (m) {
      const [, y, mo, d] = m;
      date = precision === "year" ? y : precision === "month" || !d ? `${y}-${pad(mo)}` : `${y}-${pad(mo)}-${pad(d)}`;
    } else {
      date = raw.replace(TRAILING_TIME, "");
    }
  }
  if (!date) date = "—";
  return { date, time, raw: raw && raw !== date ? raw : null };
}

const TYPE_COLOURS: Record<string, ChipColour> = {
  all: "slate",
  investigation: "rose",
  admin_action: "amber",
  closing: "emerald",
  contract: "indigo",
  payment: "emerald",
  employment: "sky",
  breach: "rose",
  corporate: "violet",
  forensic: "amber",
  delivery: "teal",
  litigation: "slate-dark",
  other: "slate",
};

/** A type's badge and dot colour; missing and unknown types look like "other". */
export function timelineTypeColour(type: string | null | undefined): ChipColour {
  const t = (type ?? "").trim() || "other";
  return Object.prototype.hasOwnProperty.call(TYPE_COLOURS, t) ? TYPE_COLOURS[t] : "slate";
}

/** How long the view waits after the last change of a filter before it asks. */
export const TIMELINE_DEBOUNCE_MS = 140;
