// How the page finds a search term in the text it marks: a comma, period or
// colon between two digits of the term matches either width in the text, in
// any mix (800,000 marks 人民币800，000元; 1，234．56 marks 1,234.56), as the
// case search finds it; a term without one is matched as each marker always
// has. One rule for the transcript, the originals and a sheet's hit cell.

const SEPARATOR_CLASS: Readonly<Record<string, string>> = {
  ",": "[,\uff0c]", "\uff0c": "[,\uff0c]",
  ".": "[.\uff0e]", "\uff0e": "[.\uff0e]",
  ":": "[:\uff1a]", "\uff1a": "[:\uff1a]",
};

const isDigit = (c: string | undefined) => c !== undefined && c >= "0" && c <= "9";
/** `s` with every character a pattern gives a meaning to escaped. */
export const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/**
 * The pattern of a term holding a separator between two digits (any case,
 * each such separator in either width, `flags` as given), or null when it
 * holds none.
 */
export function amountPattern(term: string, flags = "giu"): RegExp | null {
  let source = "";
  let folded = false;
  for (let i = 0; i < term.length; i++) {
    const cls = SEPARATOR_CLASS[term[i]];
    if (cls !== undefined && isDigit(term[i - 1]) && isDigit(term[i + 1])) {
      source += cls;
      folded = true;
    } else {
      source += escapeRegExp(term[i]);
    }
  }
  return folded ? new RegExp(source, flags) : null;
}

/** `text` cut at the matches of `pattern` (a global one) into plain and matched runs; no empty plain run. */
export function splitByPattern(text: string, pattern: RegExp): { text: string; hit: boolean }[] {
  const out: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(pattern)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index), hit: false });
    out.push({ text: m[0], hit: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false });
  return out;
}
