// The interface's texts for review, and the rule that a page in English or
// Japanese holds no Chinese text.
//
//   node scripts/texts.mjs            every text triple as TSV: place, zh, en, ja
//   node scripts/texts.mjs --check    only the triples that break the rule (exit 1 when any)
//
// A triple is a `tr(zh, en, ja)` call or a three-text array whose first text
// is Chinese (the label tables). Template placeholders show as {expression}.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND_SRC = join(here, "..", "src");

// Names of the languages, shown in their own script in every language (the
// language menu and its tooltip).
export const LANGUAGE_NAMES = ["简体中文", "中文", "日本語"];
// The language buttons' one-character labels ("中", "EN", "日"): a text that is
// exactly one of them names a language, as the names above do.
const LANGUAGE_LABELS = ["中", "日"];

// Characters of Simplified Chinese that Japanese never writes: one of them in
// a Japanese page is Chinese text left untranslated. (Han characters that the
// two languages share cannot tell them apart and are not listed.)
export const SIMPLIFIED_ONLY =
  "们这说为对时发经过还进动实现开关门问间题东车长马书买卖读写听见观记认识语话请谁该谢调论设证诉讼审执项级录页权单员团务计统报导览阅库连错误败输载选择启织杂态负责资产业贸额总档册尝试纠纷汇编译辑脑络钮"
  + "显灵围驳详细础";

const HAN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/u;

function withoutLanguageNames(text) {
  let t = text;
  for (const n of LANGUAGE_NAMES) t = t.split(n).join(" ");
  return t;
}

/** The pieces of `text` that do not belong on a page in `lang` ("en" or "ja"); empty when it is clean. */
export function foreignText(text, lang) {
  const t = withoutLanguageNames(text);
  const bad = lang === "en" ? HAN : new RegExp(`[${SIMPLIFIED_ONLY}]`, "u");
  const found = [];
  for (const piece of t.split(/[\n\r\t<>"=]+/)) {
    if (bad.test(piece) && !LANGUAGE_LABELS.includes(piece.trim())) found.push(piece.trim());
  }
  return found;
}

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sourceFiles(p);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [p] : [];
  });
}

/** Every text triple under `srcDir`: { place, zh, en, ja }. */
export function collectTexts(srcDir = FRONTEND_SRC) {
  const require = createRequire(join(srcDir, "..", "package.json"));
  const ts = require("typescript");
  const out = [];
  const textOf = (node, sf) => {
    if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return node.text;
    if (ts.isTemplateExpression(node)) {
      let s = node.head.text;
      for (const span of node.templateSpans) s += `{${span.expression.getText(sf)}}` + span.literal.text;
      return s;
    }
    return null;
  };
  for (const file of sourceFiles(srcDir)) {
    const sf = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const place = (node) => `${relative(srcDir, file)}:${sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1}`;
    const visit = (node) => {
      let three = null;
      if (ts.isCallExpression(node) && node.arguments.length === 3) {
        const callee = node.expression;
        const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
        if (name === "tr") three = node.arguments;
      } else if (ts.isArrayLiteralExpression(node) && node.elements.length === 3) {
        three = node.elements;
      }
      if (three) {
        const texts = three.map((a) => textOf(a, sf));
        const isTable = ts.isArrayLiteralExpression(node);
        if (texts.every((t) => t !== null) && (!isTable || HAN.test(texts[0]))) {
          out.push({ place: place(node), zh: texts[0], en: texts[1], ja: texts[2] });
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }
  return out;
}

/** The triples whose English or Japanese form holds Chinese text, with the reason. */
export function faultyTexts(triples) {
  const faults = [];
  for (const t of triples) {
    const en = foreignText(t.en, "en");
    const ja = foreignText(t.ja, "ja");
    if (en.length) faults.push({ ...t, reason: `English holds ${en.join(" | ")}` });
    if (ja.length) faults.push({ ...t, reason: `Japanese holds ${ja.join(" | ")}` });
  }
  return faults;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const triples = collectTexts();
  const cell = (s) => s.replace(/\t/g, " ").replace(/\n/g, "\\n");
  if (process.argv.includes("--check")) {
    const faults = faultyTexts(triples);
    for (const f of faults) console.log([f.place, f.reason, cell(f.zh), cell(f.en), cell(f.ja)].join("\t"));
    console.error(`${triples.length} texts, ${faults.length} faulty`);
    process.exit(faults.length ? 1 : 0);
  }
  console.log(["place", "zh", "en", "ja"].join("\t"));
  for (const t of triples) console.log([t.place, cell(t.zh), cell(t.en), cell(t.ja)].join("\t"));
  console.error(`${triples.length} texts`);
}
