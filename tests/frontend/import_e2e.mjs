// End-to-end: a new user imports a dropped folder through the review dialog,
// in Debian's Chromium against `kestrelmound --serve` on a fresh home, with
// our real scripts and engines. A "local_only" case without a project folder
// gets a folder holding a text PDF and a Word file dropped on its drop button
// (the shell's drag-and-drop event played onto the page's event stream); the
// folder picker that asks for the project folder is answered through a
// routed dialog call; the dialog lists both files with their extension chips,
// the import runs with live row badges, ends "2/2", and both documents are
// listed in the dossier.
//   node import_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, invoke, keepEventSources, answerOpenDialog } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node import_e2e.mjs <kestrelmound>");

const work = mkdtempSync(join(tmpdir(), "km-import-e2e-"));
const home = join(work, "home");
mkdirSync(home, { recursive: true });
// A new user: no vault or database named, so the program makes its own and copies its scripts there.
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const serve = startServe(exe, { HOME: home });
const { check, stop, session } = checks();

// The dropped folder: a PDF with a text layer and a Word file, made by the
// libraries our engines read them with.
const dropped = join(work, "收到的材料");
const project = join(work, "张三诉李四项目");
mkdirSync(dropped, { recursive: true });
mkdirSync(project, { recursive: true });
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
execFileSync(python, ["-c", `
import sys, fitz, docx
d = fitz.open()
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "Loan agreement between Zhang San and Li Si", fontname="helv", fontsize=14)
p.insert_text((72, 120), "Amount: 50000 yuan, repaid by 2024-03-05.", fontname="helv", fontsize=12)
d.save(sys.argv[1])
w = docx.Document()
w.add_paragraph("Receipt: Li Si received 50000 yuan from Zhang San.")
w.save(sys.argv[2])
`, join(dropped, "借款合同.pdf"), join(dropped, "收条.docx")]);

await session(serve, async (browser, url) => {
  const context = await browser.newContext();
  // The window host delivers drops on the event stream: keep the page's
  // EventSource so the test can play a drop onto it.
  await keepEventSources(context);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const dialogCalls = await answerOpenDialog(page, () => project);

  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const made = await invoke(page, "create_case", {
    name: "张三诉李四", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  const caseId = made.ok.id;
  await page.reload();
  await page.waitForSelector("#km-import-drop", { timeout: 15000 });

  await check("a folder dropped on the drop button asks for the project folder and lists both files for review", async () => {
    const box = await page.locator("#km-import-drop").boundingBox();
    const position = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    await page.evaluate(([paths, pos]) => {
      for (const type of ["enter", "over", "drop"]) {
        const data = JSON.stringify({ type, paths: type === "drop" ? paths : [], position: pos });
        for (const s of window.__kmSources) s.dispatchEvent(new MessageEvent("__km.drag-drop", { data }));
      }
    }, [[dropped], position]);
    await page.waitForSelector("#km-import-dialog", { timeout: 30000 });
    assert.equal(dialogCalls.length, 1, "one folder picker");
    assert.equal(dialogCalls[0].directory, true);
    assert.match(dialogCalls[0].title, /张三诉李四/);
    assert.match(await page.locator("#km-import-dialog h2").innerText(), /^拖入新件 · 预备转录文件确认清单$/);
    await page.waitForFunction(() => document.querySelectorAll("#km-import-list [data-item-id]").length === 2);
    const names = await page.$$eval("#km-import-list [data-item-id]", (rows) => rows.map((r) => r.dataset.fileName).sort());
    assert.deepEqual(names, ["借款合同.pdf", "收条.docx"]);
    const chips = await page.$$eval("#km-import-chips [data-ext]", (cs) => cs.map((c) => [c.dataset.ext, c.dataset.state, c.textContent]));
    assert.deepEqual(chips, [["docx", "all", ".docx (1)"], ["pdf", "all", ".pdf (1)"]]);
    const cases = (await invoke(page, "list_cases")).ok;
    assert.equal(cases.find((c) => c.id === caseId).source_dir, project, "the picked folder is the project folder");
  });

  await check("the import runs with live row badges and ends with both files ingested", async () => {
    // Record every status a row shows while the batch runs.
    await page.evaluate(() => {
      window.__kmSeen = new Set();
      const note = () => document.querySelectorAll("#km-import-list [data-item-id]").forEach((r) => window.__kmSeen.add(r.dataset.status));
      new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, childList: true, attributeFilter: ["data-status"] });
    });
    const start = page.locator("#km-import-start");
    assert.equal(await start.innerText(), "确认并开始转录 (2 份)");
    await start.click();
    await page.waitForSelector("#km-import-stop", { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector("#km-import-progress-text")?.textContent === "转录进度：2/2 份已完成", null, { timeout: 150000 });
    await page.waitForSelector("#km-import-stop", { state: "detached", timeout: 30000 });
    const seen = await page.evaluate(() => [...window.__kmSeen]);
    assert.ok(seen.includes("completed"), JSON.stringify(seen));
    assert.ok(seen.some((s) => ["starting", "transcribing", "ingesting", "extracting"].includes(s)), `a running stage was shown: ${JSON.stringify(seen)}`);
    const badges = await page.$$eval("#km-import-list [data-badge-status]", (bs) => bs.map((b) => b.textContent));
    assert.deepEqual(badges, ["已入库", "已入库"]);
    assert.equal(await start.innerText(), "重新解析全部 (2 份)");
    assert.equal(await page.locator("#km-import-error").count(), 0);
  });

  await check("closing the dialog shows both documents in the dossier", async () => {
    await page.click("#km-import-close");
    await page.waitForSelector("#km-import-dialog", { state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2, null, { timeout: 15000 });
    const titles = await page.$$eval("#km-sidebar [data-doc-id]", (rows) => rows.map((r) => r.textContent));
    assert.equal(titles.length, 2, JSON.stringify(titles));
    const docs = (await invoke(page, "list_documents", { caseId })).ok;
    assert.equal(docs.length, 2);
    // The drop's files came from a folder scan, so the filing runs after the batch ("归档中" meanwhile);
    // once it is done nothing runs and the top bar shows no progress pill.
    await page.waitForFunction(() => document.querySelector("#km-import-chip") === null, null, { timeout: 60000 });
    assert.equal((await invoke(page, "list_documents", { caseId })).ok.length, 2);
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
