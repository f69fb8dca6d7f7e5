// The amount rule of the page's marks: which terms fold their separators,
// and the runs a text is cut into for them.
import { describe, expect, it } from "vitest";
import { amountPattern, splitByPattern } from "./termMatch";

const runs = (text: string, term: string) => {
  const p = amountPattern(term);
  return p ? splitByPattern(text, p).map((r) => (r.hit ? `[${r.text}]` : r.text)).join("") : null;
};

describe("amounts in either width", () => {
  it("marks a separator between digits in either width, in any mix, and nothing else", () => {
    const rows: [string, string, string | null][] = [
      ["人民币800，000元", "800,000", "人民币[800，000]元"],          // ASCII term, full-width text
      ["借款500,000元", "500，000", "借款[500,000]元"],              // full-width term, ASCII text
      ["1，234.56 与 1,234．56", "1,234.56", "[1，234.56] 与 [1,234．56]"],
      ["10：30 开庭", "10:30", "[10：30] 开庭"],
      ["RMB800，000", "rmb800,000", "[RMB800，000]"],               // any case beside it
      ["800，，000", "800,000", "800，，000"],
      ["800.000", "800,000", "800.000"],                          // another kind is another character
      // No separator between digits: not this rule's (matched as before).
      ["你好,世界", "你好，世界", null],
      ["800，", "800,", null],
      ["a(1.2)", "(1.2", "a[(1.2])"],                             // the rest is literal
      ["违约金", "违约金", null],
    ];
    for (const [text, term, want] of rows) expect(runs(text, term), `${text} / ${term}`).toBe(want);
  });
});
