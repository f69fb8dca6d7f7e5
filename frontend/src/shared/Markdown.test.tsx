// Markdown renders tables and footnotes but never raw HTML: a script or an
// event handler in a document's text stays inert text.
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Markdown } from "./Markdown";

const render = (text: string) => renderToStaticMarkup(createElement(Markdown, { text }));

describe("Markdown", () => {
  it("renders GitHub-flavoured tables", () => {
    expect(render("| a | b |\n|---|---|\n| 1 | 2 |")).toContain("<table>");
  });

  it.each([
    "<script>window.x=1</script>",
    '<img src="x" onerror="alert(1)">',
    '<a href="javascript:alert(1)">x</a>',
    "[link](javascript:alert(1))",
  ])("keeps %s inert", (text) => {
    const html = render(text);
    expect(html).not.toMatch(/<script|<img|href="javascript:/i);
  });
});
