// End-to-end: the main road of a new user, in Debian's Chromium against
// `kestrelmound --serve` on a fresh home, with our real scripts, engines and
// local OCR. A "local_only" case is made in the top bar's dialog and bound
// to a folder of real files (a PDF with a text layer, a Chinese page scanned
// at 300 dpi into a PDF, a Word file); the folder is scanned and its files
// listed for review at once, the import runs, the
// Word file shows its transcript on both sides (it has no page image), the
// scanned document opens in the reader beside its transcript; the lawyer
// turns pages with the arrow keys, zooms, frames a region of the scan and
// reads it by local OCR, corrects the transcript with the text, finds the
// corrected words by content search, and the hit opens the page again with
// the words marked.
//   node main_road_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, freshHome, invoke, answerOpenDialog } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node main_road_e2e.mjs <kestrelmound>");

const { work, home } = freshHome("km-main-road-");
const serve = startServe(exe, { HOME: home });
const { check, stop, session } = checks();

// The case's project folder, made with the libraries our engines read it with.
// The scan's first two body lines sit in a known box of the page (fractions
// of the sheet), below the reach of the region-OCR hint over the scan's top.
const project = join(work, "王五诉赵六借贷纠纷");
mkdirSync(project, { recursive: true });
const LINES_BOX = [0.07, 0.185, 0.6, 0.265];
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
execFileSync(python, ["-c", `
import io, sys, fitz, docx
from PIL import Image, ImageDraw, ImageFont
font = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
d = fitz.open()
for n, line in enumerate(["Loan agreement between Wang Wu and Zhao Liu", "Repayment of 80000 yuan is due on 2024-06-30."]):
    p = d.new_page(width=595, height=842)
    p.insert_text((72, 90), line, fontname="helv", fontsize=14)
    p.insert_text((72, 120), "Page %d of the loan agreement." % (n + 1), fontname="helv", fontsize=12)
d.save(sys.argv[1])
page = Image.new("L", (2480, 3508), 255)  # A4 at 300 dpi
draw = ImageDraw.Draw(page)
draw.text((900, 260), "借款合同", font=ImageFont.truetype(font, 110), fill=0)
for i, line in enumerate(["出借人：王五，住上海市浦东新区。", "借款人：赵六，住杭州市西湖区。", "借款金额人民币捌万元整，于二〇二四年六月三十日前归还。"]):
    draw.text((240, 700 + i * 120), line, font=ImageFont.truetype(font, 56), fill=0)
buf = io.BytesIO()
page.save(buf, format="PNG")
s = fitz.open()
s.new_page(width=595, height=842).insert_image(fitz.Rect(0, 0, 595, 842), stream=buf.getvalue())
s.save(sys.argv[2])
w = docx.Document()
w.add_paragraph("Receipt: Zhao Liu received 80000 yuan from Wang Wu.")
w.save(sys.argv[3])
`, join(project, "借款合同.pdf"), join(project, "借款合同扫描件.pdf"), join(project, "收条.docx")]);

await session(serve, async (browser, url) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // The folder picker answers with the project folder.
  const dialogCalls = await answerOpenDialog(page, () => project);
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  assert.equal(await page.locator("#km-reader-empty").count(), 1, "a new user sees the reader's empty state");

  let caseId;
  await check("a new case made in the top bar's dialog, bound to the project folder, lists its three files for import", async () => {
    await page.click("#km-case-new");
    await page.waitForSelector("#km-new-case-dialog");
    await page.click("#km-case-folder-pick");
    // The picked folder names the case.
    await page.waitForFunction(() => document.querySelector("#km-case-name")?.value === "王五诉赵六借贷纠纷", null, { timeout: 15000 });
    assert.equal(dialogCalls.at(-1)?.directory, true, "a folder picker");
    // Local engines only: the case never reaches a model off this machine.
    await page.selectOption("#km-case-level", "local_only");
    await page.click("#km-case-area-civil");
    await page.click("#km-case-submit");
    await page.waitForSelector("#km-new-case-dialog", { state: "detached", timeout: 15000 });
    const cases = (await invoke(page, "list_cases")).ok;
    assert.equal(cases.length, 1);
    assert.deepEqual([cases[0].name, cases[0].source_dir, cases[0].security_level], ["王五诉赵六借贷纠纷", project, "local_only"]);
    caseId = cases[0].id;
    // The new case's folder is scanned at once and its files listed for review.
    await page.waitForSelector("#km-import-dialog", { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll("#km-import-list [data-item-id]").length === 3, null, { timeout: 60000 });
    const names = await page.$$eval("#km-import-list [data-item-id]", (rows) => rows.map((r) => r.dataset.fileName).sort());
    assert.deepEqual(names, ["借款合同.pdf", "借款合同扫描件.pdf", "收条.docx"]);
  });

  await check("the import ingests the three files", async () => {
    await page.click("#km-import-start");
    await page.waitForFunction(() => document.querySelector("#km-import-progress-text")?.textContent === "转录进度：3/3 份已完成", null, { timeout: 240000 });
    await page.waitForSelector("#km-import-stop", { state: "detached", timeout: 60000 });
    assert.equal(await page.locator("#km-import-error").count(), 0);
    await page.click("#km-import-close");
    await page.waitForSelector("#km-import-dialog", { state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 3, null, { timeout: 30000 });
  });

  const docs = () => invoke(page, "list_documents", { caseId }).then((r) => r.ok);
  const openDoc = async (title) => {
    const d = (await docs()).find((x) => x.doc_title === title);
    assert.ok(d, `document ${title}`);
    await page.click(`#km-sidebar [data-doc-id='${d.doc_id}']`);
    await page.waitForFunction((id) => document.querySelector("#km-main")?.dataset.openDoc === id, d.doc_id);
    return d;
  };
  // Waits until the reader shows the decoded image of the open document's page `seq`.
  const imageShown = async (docId, seq) => {
    const p = (await invoke(page, "get_document_page", { caseId, docId, seqPageNum: seq })).ok;
    assert.ok(p?.image_rel_path, `page ${seq} of ${docId} has an image`);
    await page.waitForFunction((path) => {
      const img = [...document.querySelectorAll("#km-scan img")].find((i) => i.dataset.imagePath === path);
      return img !== undefined && img.complete && img.naturalWidth > 0;
    }, p.image_rel_path, { timeout: 30000 });
    assert.equal(await page.locator("#km-scan img").count(), 1, "one page image");
    return p;
  };
  const shownBlocks = () => page.$$eval("#km-transcript [data-block-id]", (cards) => cards.map((c) => c.textContent));

  await check("the text PDF opens with its page image beside its transcript, and the arrow keys turn its pages", async () => {
    const text = await openDoc("借款合同");
    await page.waitForFunction(() => /Loan agreement between Wang Wu/.test(document.querySelector("#km-transcript")?.textContent ?? ""));
    const first = Number(await page.getAttribute("#km-reader", "data-page"));
    await imageShown(text.doc_id, first);
    assert.match(await page.locator("#km-page-badges").innerText(), new RegExp(`物理 P${first}`));
    // The document was opened from the evidence tree, whose row keeps the
    // focus and its own arrow keys: the lawyer turns pages in the reader.
    await page.locator("#km-reader").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((n) => document.querySelector("#km-reader")?.dataset.page === String(n + 1), first, { timeout: 15000 });
    await page.waitForFunction(() => /Repayment of 80000 yuan/.test(document.querySelector("#km-transcript")?.textContent ?? ""));
    await imageShown(text.doc_id, first + 1);
    // At the last page the right arrow stays; the left one goes back.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((n) => document.querySelector("#km-reader")?.dataset.page === String(n), first, { timeout: 15000 });
    // An empty search field keeps the arrows for page turning.
    await page.focus("#km-sidebar-search");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((n) => document.querySelector("#km-reader")?.dataset.page === String(n + 1), first, { timeout: 15000 });
    await page.locator("#km-reader").click({ position: { x: 5, y: 5 } });
  });

  await check("the Word file, which has no page image, shows its original laid out as Word pages on the left", async () => {
    await openDoc("收条");
    await page.waitForSelector("#km-word-original section.km-docx", { timeout: 15000 });
    await page.waitForFunction(() => /Receipt: Zhao Liu received 80000 yuan/.test(document.querySelector("#km-word-original .km-docx-host")?.shadowRoot?.textContent ?? ""), null, { timeout: 15000 });
    assert.equal(await page.locator("#km-reader-left iframe").count(), 0, "no embedded frame");
    assert.match(await page.locator("#km-transcript").innerText(), /Receipt: Zhao Liu/);
    assert.equal(await page.locator("#km-ocr-toggle").count(), 0, "no region OCR without a scan");
    assert.equal(await page.locator("#km-rotate").count(), 0, "no rotation without a scan");
  });

  await check("the scanned page opens at 300 dpi beside its OCR transcript, and zooms", async () => {
    const scan = await openDoc("借款合同扫描件");
    await page.waitForFunction(() => /借款/.test(document.querySelector("#km-transcript")?.textContent ?? ""), null, { timeout: 15000 });
    const shown = await imageShown(scan.doc_id, Number(await page.getAttribute("#km-reader", "data-page")));
    assert.equal(await page.$eval("#km-scan img", (i) => i.naturalWidth), shown.width, "the image is the page's own");
    assert.match(await page.locator("#km-size-label").innerText(), /^2480×350[89]px/);
    const width = () => page.$eval("#km-scan [data-km-sheet]", (s) => s.getBoundingClientRect().width);
    const before = await width();
    await page.click("#km-zoom-in");
    await page.waitForFunction(() => document.querySelector("#km-zoom-pct")?.textContent === "125%");
    assert.ok(Math.abs((await width()) / before - 1.25) < 0.02, "the sheet is laid out 25 % wider");
    await page.click("#km-zoom-reset");
    await page.waitForFunction(() => document.querySelector("#km-zoom-pct")?.textContent === "100%");
  });

  let ocrText = "";
  await check("a region framed on the scan is read by local OCR", async () => {
    await page.click("#km-ocr-toggle");
    await page.waitForSelector("#km-ocr-hint");
    const sheet = await page.locator("#km-scan [data-km-sheet]").boundingBox();
    const at = (fx, fy) => [sheet.x + fx * sheet.width, sheet.y + fy * sheet.height];
    await page.mouse.move(...at(LINES_BOX[0], LINES_BOX[1]));
    await page.mouse.down();
    await page.mouse.move(...at((LINES_BOX[0] + LINES_BOX[2]) / 2, (LINES_BOX[1] + LINES_BOX[3]) / 2), { steps: 4 });
    await page.mouse.move(...at(LINES_BOX[2], LINES_BOX[3]), { steps: 4 });
    await page.waitForSelector("#km-ocr-rect", { timeout: 5000 }); // drawn while dragging
    await page.mouse.up();
    await page.waitForSelector("#km-ocr-text", { timeout: 60000 });
    ocrText = await page.inputValue("#km-ocr-text");
    const read = ocrText.replace(/\s+/g, "");
    assert.match(read, /出借人/, read);
    assert.match(read, /借款人/, read);
  });

  const marker = "经律师核对无误";
  await check("the OCR text, corrected by the lawyer, is appended to the transcript", async () => {
    await page.fill("#km-ocr-text", `${ocrText.trim()}（${marker}）`);
    await page.click("#km-ocr-append");
    await page.waitForSelector("#km-ocr-panel", { state: "detached", timeout: 15000 });
    await page.waitForFunction((m) => document.querySelector("#km-transcript")?.textContent?.includes(m), marker, { timeout: 15000 });
    const blocks = await shownBlocks();
    assert.ok(blocks.some((b) => b.includes(marker)), JSON.stringify(blocks));
  });

  await check("the corrected words are found by content search, and the hit opens the page with them marked", async () => {
    const scanDoc = (await docs()).find((x) => x.doc_title === "借款合同扫描件");
    // Away from the page first, so the hit has to bring it back.
    const text = await openDoc("借款合同");
    await imageShown(text.doc_id, Number(await page.getAttribute("#km-reader", "data-page")));
    await page.click("[data-scope-tab='content']");
    await page.fill("#km-sidebar-search", "律师核对");
    const hit = page.locator(`#km-sidebar-hits [data-hit-doc='${scanDoc.doc_id}']`).first();
    await hit.waitFor({ timeout: 30000 });
    await hit.click();
    await page.waitForFunction((id) => document.querySelector("#km-main")?.dataset.openDoc === id, scanDoc.doc_id);
    await page.waitForSelector("#km-highlight-bar", { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector("#km-transcript mark[data-km-hit]")?.textContent === "律师核对", null, { timeout: 15000 });
    await imageShown(scanDoc.doc_id, Number(await page.getAttribute("#km-reader", "data-page")));
  });

  await check("a pending item of the page, if the scan left one, is confirmed", async () => {
    const confirm = page.locator("#km-pending [data-status='pending'] [data-action='confirm']").first();
    if ((await confirm.count()) === 0) return;
    const id = await page.locator("#km-pending [data-status='pending']").first().getAttribute("data-pending-id");
    await confirm.click();
    await page.waitForSelector(`#km-pending [data-pending-id='${id}'][data-status='confirmed']`, { timeout: 15000 });
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
