import { describe, expect, it } from "vitest";
import { formatBytes, formatBytesShort, formatCents, formatDuration } from "./format";

describe("formatters", () => {
  it.each([
    [Number.NaN, "0 B", ""],
    [-5, "0 B", ""],
    [0, "0 B", ""],
    ["12", "0 B", ""],
    [Infinity, "0 B", ""],
    [1023, "1023 B", "1023 B"],
    [1024, "1.0 KB", "1.0 KB"],
    [1536, "1.5 KB", "1.5 KB"],
    [1024 ** 2, "1.0 MB", "1.0 MB"],
    [1024 ** 3, "1.00 GB", "1024.0 MB"],
    [2.5 * 1024 ** 3, "2.50 GB", "2560.0 MB"],
  ])("bytes %s", (v, full, short) => {
    expect(formatBytes(v)).toBe(full);
    expect(formatBytesShort(v)).toBe(short);
  });

  it.each([
    [0, "0.00"],
    [5, "0.05"],
    [123456789, "1,234,567.89"],
    [-250, "-2.50"],
  ])("cents %s", (v, s) => expect(formatCents(v)).toBe(s));

  it.each([
    [-3, "00:00"],
    [59.9, "00:59"],
    [61, "01:01"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [36061, "10:01:01"],
  ])("duration %s", (v, s) => expect(formatDuration(v)).toBe(s));
});
