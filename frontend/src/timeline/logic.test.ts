import { describe, expect, it } from "vitest";
import { dateDisplay, timelineTypeColour } from "./logic";

const ev = (raw: string | null, sort: string | null, precision = "day", time: string | null = null) => ({
  event_date_raw: raw, event_date_sort: sort, date_precision: precision, event_time: time,
});

describe("the timeline's date display", () => {
  it.each([
    ["a sort date with month precision", ev("2021年3月", "2021-03-01", "month"), { date: "2021-03", time: null, raw: "2021年3月" }],
    ["a sort date with year precision", ev(null, "2021-03-01", "year"), { date: "2021", time: null, raw: null }],
    ["a full sort date", ev("2024-03-05", "2024-03-05T10:00", "day"), { date: "2024-03-05", time: null, raw: null }],
    ["no sort date, 【2021年3月】: no day found", ev("【2021年3月】", null), { date: "2021-03", time: null, raw: "【2021年3月】" }],
    ["no sort date, 2019.7.8 上午", ev("2019.7.8 上午", null), { date: "2019-07-08", time: null, raw: "2019.7.8 上午" }],
    ["no sort date, 案发当晚 21:40", ev("案发当晚 21:40", null), { date: "案发当晚", time: "21:40", raw: "案发当晚 21:40" }],
    ["no sort date and empty raw", ev("  ", null), { date: "—", time: null, raw: null }],
    ["a sort date that is not one", ev("去年冬天", "unknown"), { date: "去年冬天", time: null, raw: null }],
    ["a raw date with a month precision keeps only the month", ev("2020年5月6日", "", "month"), { date: "2020-05", time: null, raw: "2020年5月6日" }],
    ["the event's own time wins over the raw one", ev("2020/1/2 08:00", null, "day", " 09:15 "), { date: "2020-01-02", time: "09:15", raw: "2020/1/2 08:00" }],
    ["a time with seconds", ev("当日 9:05:30 报警", null), { date: "当日 9:05:30 报警", time: "9:05:30", raw: null }],
    ["a number that is no time is not taken", ev("案号 123:456", null), { date: "案号 123:456", time: null, raw: null }],
    ["hours beginning with 3 are no time", ev("第 35:10 段", null), { date: "第 35:10 段", time: null, raw: null }],
  ])("%s", (_n, e, want) => expect(dateDisplay(e)).toEqual(want));

  it.each([
    ["litigation", "slate-dark"], ["payment", "emerald"], ["breach", "rose"], [null, "slate"], ["constructor", "slate"], ["weird", "slate"],
  ])("type %s is %s", (t, c) => expect(timelineTypeColour(t)).toBe(c));
});
