// axe-core (the front end's pinned devDependency) run inside a page of the
// browser tests: the critical and serious findings, each with its rule, the
// first few elements and axe's help text. Evaluated through the browser's
// debugging protocol, which the page's content security policy does not
// govern, so the page under test keeps its real policy.
import { readFileSync } from "node:fs";
import { join } from "node:path";

import { repoRoot } from "./serve_host.mjs";

const axeSource = readFileSync(join(repoRoot, "frontend", "node_modules", "axe-core", "axe.min.js"), "utf8");

// Text colours the interface palette itself sets below 4.5:1 on its surfaces
// (the muted text, #9498a1 light and #6c7078 dark, frontend/src/index.css):
// a contrast finding on text of these colours is the palette's, not a view's.
export const PALETTE_LOW_CONTRAST_TEXT = ["#9498a1", "#6c7078"];

/** The critical and serious findings on the page as it is now: rules in `skip`
 * left out, and contrast findings on text of the palette's own low-contrast colours. */
export async function axeFindings(page, { skip = [], paletteText = PALETTE_LOW_CONTRAST_TEXT } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async ({ skipped, palette }) => {
    const rules = Object.fromEntries(skipped.map((id) => [id, { enabled: false }]));
    const result = await window.axe.run(document, { resultTypes: ["violations"], rules });
    const out = [];
    for (const v of result.violations) {
      if (v.impact !== "critical" && v.impact !== "serious") continue;
      const nodes = v.nodes.filter((n) => {
        if (v.id !== "color-contrast") return true;
        const fg = String(n.any?.[0]?.data?.fgColor ?? "").toLowerCase();
        return !palette.includes(fg);
      });
      if (nodes.length === 0) continue;
      const where = nodes.slice(0, 3).map((n) => {
        const d = n.any?.[0]?.data;
        return n.target.join(" ") + (d?.fgColor ? ` (${d.fgColor} on ${d.bgColor})` : "");
      });
      out.push(`${v.impact} ${v.id}: ${v.help} — ${where.join(", ")}`);
    }
    return out;
  }, { skipped: skip, palette: paletteText });
}
