// The amber marks of an original's text: the matches of the term, an
// amount's separators in either width, as elements around plain text.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Marked } from "./Marked";

const html = (text: string, term: string | null) => renderToStaticMarkup(<Marked text={text} term={term} />);
const marks = (h: string) => [...h.matchAll(/<mark[^>]*>([^<]*)<\/mark>/g)].map((m) => m[1]);

describe("marks in an original's text", () => {
  it("marks each match, a full-width amount for an ASCII term too", () => {
    const rows: [string, string | null, string[]][] = [
      ["判令被告支付人民币800，000元，另付800,000元", "800,000", ["800，000", "800,000"]],
      ["利息1，234.56元", "1,234.56", ["1，234.56"]],
      ["借款合同 借款", "借款", ["借款", "借款"]],
      ["本院认为,原告", "本院认为，原告", []],
      ["借款合同", null, []],
    ];
    for (const [text, term, want] of rows) expect(marks(html(text, term)), `${text} / ${term}`).toEqual(want);
    expect(html("借款合同", null)).toBe("借款合同");
  });
});
