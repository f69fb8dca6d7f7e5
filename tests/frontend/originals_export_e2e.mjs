// End-to-end: office originals in their own form and a case report written
// to disk, in Debian's Chromium against `kestrelmound --serve` on a fresh
// home, with our real engines and export scripts. A case bound to a folder
// holding a Word file and two workbooks (made with python3-docx and
// openpyxl) is imported; the Word file opens in the reader laid out as Word
// pages and a workbook as a grid with column letters, sheet tabs and a
// formula bar, and the next workbook starts on its own first sheet.
// From the top bar's export dialog the complete case report is written as a
// .docx, which python3-docx opens, and the exhibit catalogue as a CSV with
// its byte-order mark; the save dialogs are answered through the routed
// `__km.dialog.save` call. A case with nothing to redact writes no bundle and
// says so.
//   node originals_export_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, invoke, importListed } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node originals_export_e2e.mjs <kestrelmound>");

const work = mkdtempSync(join(tmpdir(), "km-originals-export-"));
const home = join(work, "home");
const project = join(work, "周七诉吴八买卖合同纠纷");
const out = join(work, "导出");
for (const d of [home, project, out]) mkdirSync(d, { recursive: true });
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const shots = process.env.KM_SHOTS_DIR ?? null;
if (shots) mkdirSync(shots, { recursive: true });

// The originals, made by the libraries our engines read them with.
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
execFileSync(python, ["-c", `
import sys, docx, openpyxl
w = docx.Document()
w.add_heading("Sales contract between Zhou Qi and Wu Ba", level=1)
w.add_paragraph("The buyer pays 120000 yuan for 40 tons of steel by 2024-06-30.")
t = w.add_table(rows=2, cols=2)
t.cell(0, 0).text, t.cell(0, 1).text = "Item", "Price"
t.cell(1, 0).text, t.cell(1, 1).text = "Steel", "120000"
w.save(sys.argv[1])
b = openpyxl.Workbook()
s = b.active
s.title = "明细"
s.append(["Date", "Payer", "Amount"])
for i in range(1, 61):
    s.append(["2024-05-%02d" % (i % 28 + 1), "R%04d Zhou Qi" % i, 1000 + i])
b.create_sheet("汇总").append(["Total", 61830])
b.save(sys.argv[2])
c = openpyxl.Workbook()
c.active.title = "收款"
c.active.append(["Received", "Wu Ba"])
c.create_sheet("备注").append(["Note", "second sheet"])
c.save(sys.argv[3])
`, join(project, "买卖合同.docx"), join(project, "付款明细.xlsx"), join(project, "收款明细.xlsx")]);

const text = (page, sel) => page.locator(sel).innerText();
const today = () => new Date().toISOString().slice(0, 10).replaceAll("-", "");

const serve = startServe(exe, { HOME: home });
const { check, session } = checks();
await session(serve, async (browser, url) => {
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Every save dialog takes the next queued answer (null: cancelled) and is recorded.
  const saveCalls = [];
  const saveAnswers = [];
  await page.route("**/__km/invoke/__km.dialog.save", async (r) => {
    saveCalls.push(JSON.parse(r.request().postData() || "{}"));
    await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: saveAnswers.shift() ?? null }) });
  });
  const shot = (name) => (shots ? page.screenshot({ path: join(shots, `${name}.png`) }) : Promise.resolve());

  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const made = await invoke(page, "create_case", {
    name: "周七诉吴八买卖合同纠纷", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: project, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  const caseId = made.ok.id;
  const empty = await invoke(page, "create_case", {
    name: "空白咨询", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(empty.ok, JSON.stringify(empty));
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const chooseCase = async (id, name) => {
    if ((await text(page, "#km-case-pill-name")) === name) return;
    await page.click("#km-case-pill");
    await page.click(`#km-case-list [data-case-id='${id}']`);
    await page.waitForFunction((n) => document.querySelector("#km-case-pill-name")?.textContent === n, name, { timeout: 15000 });
  };

  await check("the Word file and the two workbooks are imported", async () => {
    await chooseCase(caseId, "周七诉吴八买卖合同纠纷");
    await page.click("#km-import-scan");
    await importListed(page, 3, 240000);
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 3, null, { timeout: 30000 });
  });

  const docs = async () => (await invoke(page, "list_documents", { caseId })).ok;
  const openDoc = async (fileName) => {
    const d = (await docs()).find((x) => x.file_name === fileName);
    assert.ok(d, `document ${fileName}`);
    await page.click(`#km-sidebar [data-doc-id='${d.doc_id}']`);
    await page.waitForFunction((id) => document.querySelector("#km-main")?.dataset.openDoc === id, d.doc_id);
    return d;
  };

  await check("the Word original opens laid out as Word pages, its table kept, with no embedded frame", async () => {
    await openDoc("买卖合同.docx");
    await page.waitForSelector("#km-word-original section.km-docx", { timeout: 20000 });
    await page.waitForFunction(() => /The buyer pays 120000 yuan/.test(document.querySelector("#km-word-original .km-docx-host")?.shadowRoot?.textContent ?? ""), null, { timeout: 15000 });
    const cells = await page.$$eval("#km-word-original section.km-docx table td", (tds) => tds.map((t) => t.textContent.trim()));
    assert.deepEqual(cells, ["Item", "Price", "Steel", "120000"]);
    assert.equal(await page.locator("#km-reader-left iframe, #km-word-original iframe").count(), 0, "no embedded frame");
    assert.match(await text(page, "#km-word-original"), /买卖合同\.docx/);
    await shot("reader-docx");
  });

  await check("the workbook opens as a grid with column letters, its sheets as tabs and a formula bar", async () => {
    await openDoc("付款明细.xlsx");
    await page.waitForSelector("#km-sheet-original", { timeout: 20000 });
    const letters = await page.$$eval("#km-sheet-grid thead tr:first-child th", (ths) => ths.map((t) => t.textContent.trim()).filter(Boolean));
    assert.deepEqual(letters.slice(0, 3), ["A", "B", "C"]);
    const tabs = await page.$$eval("#km-sheet-original button", (bs) => bs.map((b) => b.textContent.trim()));
    assert.ok(tabs.includes("明细") && tabs.includes("汇总"), `sheet tabs ${tabs}`);
    assert.match(await text(page, "#km-sheet-status"), /61 行 × 3 列/);
    await page.locator("#km-sheet-grid td", { hasText: "R0004 Zhou Qi" }).click();
    // Row 4 of the data is the sheet's fifth row, below the header.
    assert.equal(await text(page, "#km-sheet-cell-name"), "B5");
    assert.equal(await page.locator("#km-sheet-original input[readonly]").inputValue(), "R0004 Zhou Qi");
    await page.locator("#km-sheet-original button", { hasText: "汇总" }).click();
    await page.waitForFunction(() => /Total/.test(document.querySelector("#km-sheet-grid")?.textContent ?? ""));
    await shot("reader-xlsx");
  });

  await check("another workbook opens on its own first sheet, nothing of the last one's choices carried over", async () => {
    // The last workbook was left on its second sheet with a cell of it selected.
    await page.locator("#km-sheet-grid td", { hasText: "61830" }).click();
    assert.equal(await text(page, "#km-sheet-cell-name"), "B1");
    await openDoc("收款明细.xlsx");
    await page.waitForFunction(() => /Received/.test(document.querySelector("#km-sheet-grid")?.textContent ?? ""), null, { timeout: 20000 });
    assert.doesNotMatch(await text(page, "#km-sheet-grid"), /second sheet/);
    assert.equal(await text(page, "#km-sheet-cell-name"), "A1");
  });

  const reportDocx = join(out, "综合报告.docx");
  await check("the complete case report is written as a Word file that python3-docx opens", async () => {
    await page.click("#km-export");
    await page.waitForSelector("#km-export-dialog");
    assert.match(await text(page, "#km-export-dialog h2"), /^导出办案成果与庭审台账（100% 本地离线生成）$/);
    assert.equal(await page.getAttribute("[data-export-content='dossier']", "aria-pressed"), "true");
    assert.equal(await page.getAttribute("[data-export-option='csv']", "disabled"), "", "the complete report cannot be CSV");
    await shot("export-dialog");
    saveAnswers.push(reportDocx);
    await page.click("#km-export-run");
    await page.waitForSelector("#km-export-result", { timeout: 120000 });
    assert.deepEqual(saveCalls.at(-1), {
      defaultPath: `周七诉吴八买卖合同纠纷_全案综合整理报告_完整版__${today()}.docx`,
      filters: [{ name: "Word 文档 (.docx)", extensions: ["docx"] }],
    });
    assert.match(await text(page, "#km-export-result"), /^导出成功（共 \d+ 行数据 · [\d.]+ KB）/);
    assert.equal(await text(page, "#km-export-result-path"), reportDocx);
    const read = JSON.parse(execFileSync(python, ["-c", `
import json, sys, docx
d = docx.Document(sys.argv[1])
cells = [c.text for t in d.tables for r in t.rows for c in r.cells]
print(json.dumps({"paragraphs": [p.text for p in d.paragraphs], "cells": cells}))
`, reportDocx], { encoding: "utf8" }));
    const all = [...read.paragraphs, ...read.cells].join("\n");
    assert.match(all, /周七诉吴八买卖合同纠纷/, "the case is named");
    assert.match(all, /买卖合同/, "the Word file is listed");
    assert.match(all, /付款明细/, "the workbook is listed");
    assert.ok(read.cells.length > 0, "the report holds tables");
    await shot("export-done");
  });

  await check("the exhibit catalogue is written as a CSV with a byte-order mark, and the complete report turns CSV back to Word", async () => {
    await page.click("[data-export-content='evidence_catalog']");
    await page.waitForSelector("#km-export-result", { state: "detached" });
    await page.click("[data-export-option='csv']");
    const csv = join(out, "目录.csv");
    saveAnswers.push(csv);
    await page.click("#km-export-run");
    await page.waitForSelector("#km-export-result", { timeout: 120000 });
    assert.equal(saveCalls.at(-1).defaultPath, `周七诉吴八买卖合同纠纷_举证目录_证据清单__${today()}.csv`);
    const bytes = readFileSync(csv);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.match(bytes.toString("utf8"), /买卖合同/);
    // Back to the complete report: CSV gives way to Word.
    await page.click("[data-export-content='dossier']");
    assert.equal(await page.getAttribute("[data-export-option='docx']", "aria-pressed"), "true");
    await page.click("#km-export-close");
    await page.waitForSelector("#km-export-dialog", { state: "detached" });
  });

  await check("a case with nothing to redact writes no bundle and says so", async () => {
    await chooseCase(empty.ok.id, "空白咨询");
    await page.click("#km-export");
    await page.waitForSelector("#km-export-dialog");
    assert.equal(await text(page, "#km-export-rules-chip"), "导出时自动扫描识别");
    await page.click("[data-export-content='redacted_bundle']");
    await page.click("[data-export-option='single_md']");
    const bundle = join(out, "脱敏.md");
    saveAnswers.push(bundle);
    await page.click("#km-export-run");
    await page.waitForSelector("#km-export-nothing, #km-export-error, #km-export-bundle-result", { timeout: 120000 });
    await shot("export-nothing-to-redact");
    assert.equal(await page.locator("#km-export-bundle-result").count(), 0, "no bundle result");
    assert.equal(await page.locator("#km-export-error").count(), 0, await page.locator("#km-export-error").innerText().catch(() => ""));
    assert.match(await text(page, "#km-export-nothing"), /未写出任何文件/);
    assert.equal(saveCalls.at(-1).defaultPath, `全案脱敏卷宗_${today()}.md`);
    assert.equal(existsSync(bundle), false, "no file at the chosen path");
  });

  await check("the page raised no errors", async () => {
    assert.deepEqual(pageErrors, []);
  });
}, { work });
