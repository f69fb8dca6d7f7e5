// End-to-end: finding evidence in Debian's Chromium against `kestrelmound
// --serve`, on fresh homes. A "local_only" case imports a two-page text PDF
// and a Word file through our real engines; the dossier column finds each
// document by name and a phrase of each by content, and a hit opens the
// reader at its page with the phrase to mark; the palette (Ctrl+K) finds the
// same phrases and Enter opens the hit's page; a document is retitled and
// removed from its row. A second case holds 50,000
// blocks with one term, written straight into its database: both searches
// keep the exact count, draw only the rows in view, and the palette still
// answers keys. The longest main-thread task of the palette run is printed
// (a figure to read, not a timed assertion).
//   node evidence_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, launchChromium, startServe, repoRoot, playwrightChromium, programArgument, invoke, until } from "../test_support/serve_host.mjs";

const root = repoRoot;
const chromium = playwrightChromium();

const exe = programArgument("node evidence_e2e.mjs <kestrelmound>");

const MANY = 50000;
const TERM = "违约金";
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const work = mkdtempSync(join(tmpdir(), "km-evidence-e2e-"));
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const { check, setupFailed, stop, finish } = checks();

async function createCase(page, name, sourceDir) {
  const made = await invoke(page, "create_case", {
    name, caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  return made.ok.id;
}

/** A home of its own with the program serving it, and a page on it. */
async function session(browser, label) {
  const home = join(work, label);
  mkdirSync(home, { recursive: true });
  const serve = startServe(exe, { HOME: home });
  sessions.push({ serve });
  const url = await serve.url();
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  return { serve, page, errors };
}

/** The reader's target as the root holds it. */
const target = (page) =>
  page.evaluate(() => {
    const m = document.querySelector("#km-main");
    return { docId: m?.dataset.openDoc ?? "", pageNo: Number(m?.dataset.openPage), term: document.querySelector("[data-highlight]")?.getAttribute("data-highlight") ?? null };
  });

let browser;
const sessions = [];
try {
  browser = await launchChromium(chromium);

  // ---------------------------------------------------------------------------
  // A case imported with the real engines.
  const project = join(work, "张三诉李四项目");
  mkdirSync(project, { recursive: true });
  execFileSync(python, ["-c", `
import sys, fitz, docx
d = fitz.open()
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "借款合同 出借人张三 借款人李四", fontname="china-s", fontsize=14)
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "还款期限为二〇二四年三月五日", fontname="china-s", fontsize=12)
d.save(sys.argv[1])
w = docx.Document()
w.add_paragraph("收条：今收到张三交付的货款人民币伍万元整。")
w.save(sys.argv[2])
`, join(project, "借款合同.pdf"), join(project, "收条.docx")]);

  const real = await session(browser, "home-real");
  const { page } = real;
  const caseId = await createCase(page, "张三诉李四", project);
  const started = await invoke(page, "start_batch_import", {
    req: { case_id: caseId, items: [{ pdf_path: join(project, "借款合同.pdf") }, { pdf_path: join(project, "收条.docx") }], resume: false },
  });
  assert.ok(started.ok, JSON.stringify(started));
  const docs = await until("both documents", async () => {
    const d = (await invoke(page, "list_documents", { caseId })).ok ?? [];
    return d.length === 2 ? d : null;
  }, 180000);
  const byTitle = Object.fromEntries(docs.map((d) => [d.file_name || d.doc_title, d]));
  const pdf = byTitle["借款合同.pdf"];
  const word = byTitle["收条.docx"];
  assert.ok(pdf && word, JSON.stringify(docs.map((d) => [d.doc_title, d.file_name])));
  // Each phrase, the document it is in and the page of that document (1-based) it is on.
  const phrases = [
    { phrase: "二〇二四年三月五日", doc: pdf, pageOfDoc: 2 },
    { phrase: "人民币伍万元", doc: word, pageOfDoc: 1 },
  ];
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2, null, { timeout: 15000 });
  const box = page.locator("#km-sidebar-search");

  await check("the name filter finds each document and marks the words in its title", async () => {
    await page.click("[data-scope-tab='filename']");
    for (const d of [pdf, word]) {
      const word0 = d.doc_title.slice(0, 2);
      await box.fill(word0);
      await page.waitForFunction((id) => {
        const rows = [...document.querySelectorAll("#km-sidebar [data-doc-id]")];
        return rows.length === 1 && rows[0].dataset.docId === id;
      }, d.doc_id);
      assert.equal(await page.locator(`#km-sidebar [data-doc-id='${d.doc_id}'] [data-doc-title] mark`).first().innerText(), word0);
      assert.match(await page.locator("#km-sidebar-name-count").innerText(), /^命中 1\/2 份$/);
    }
    // Words split by an ideographic space still find the title, marked as one run.
    await box.fill(`${pdf.doc_title.slice(0, 2)}\u3000${pdf.doc_title.slice(2)}`);
    await page.waitForFunction((id) => [...document.querySelectorAll("#km-sidebar [data-doc-id]")].map((r) => r.dataset.docId).join() === id, pdf.doc_id);
    assert.equal(await page.locator(`#km-sidebar [data-doc-id='${pdf.doc_id}'] [data-doc-title] mark`).innerText(), pdf.doc_title);
    await box.fill("没有这份文件");
    await page.waitForSelector("#km-sidebar-empty");
    await page.click("#km-sidebar-clear");
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2);
  });

  await check("content search finds a phrase of each document, and its card opens the reader at the hit's page", async () => {
    await page.click("[data-scope-tab='content']");
    for (const { phrase, doc, pageOfDoc } of phrases) {
      await box.fill(phrase);
      await page.waitForSelector("#km-sidebar-hits [data-hit-doc]", { timeout: 15000 });
      const cards = await page.$$eval("#km-sidebar-hits [data-hit-doc]", (cs) => cs.map((c) => ({ doc: c.dataset.hitDoc, page: Number(c.dataset.hitPage), text: c.textContent })));
      assert.ok(cards.length >= 1, JSON.stringify(cards));
      assert.equal(cards[0].doc, doc.doc_id, JSON.stringify(cards));
      assert.ok(cards[0].text.includes(phrase), cards[0].text);
      const expectedPage = (doc.page_start ?? 1) + pageOfDoc - 1;
      assert.equal(cards[0].page, expectedPage);
      assert.match(cards[0].text, new RegExp(`P${expectedPage}`));
      assert.match(await page.locator("#km-sidebar-summary").innerText(), /命中\s*\d+\s*处切片/);
      await page.locator("#km-sidebar-hits [data-hit-doc]").first().click();
      await page.waitForFunction(([id, p]) => document.querySelector("#km-main")?.dataset.openDoc === id && document.querySelector("#km-main")?.dataset.openPage === String(p), [doc.doc_id, expectedPage]);
      assert.deepEqual(await target(page), { docId: doc.doc_id, pageNo: expectedPage, term: phrase });
    }
  });

  await check("the palette finds each phrase and Enter opens the hit's page", async () => {
    for (const { phrase, doc, pageOfDoc } of phrases) {
      await page.keyboard.press("Control+k");
      await page.waitForSelector("#km-palette");
      await page.waitForFunction(() => document.activeElement?.id === "km-palette-input");
      await page.keyboard.type(phrase);
      await page.waitForSelector("#km-palette [data-kind='hit']", { timeout: 15000 });
      // Move the selection to the first content hit.
      for (let i = 0; i < 20 && (await page.getAttribute("#km-palette [data-selected='1']", "data-kind")) !== "hit"; i++) await page.keyboard.press("ArrowDown");
      assert.match(await page.locator("#km-palette [data-selected='1']").innerText(), new RegExp(phrase));
      await page.keyboard.press("Enter");
      await page.waitForSelector("#km-palette", { state: "detached" });
      const expectedPage = (doc.page_start ?? 1) + pageOfDoc - 1;
      assert.deepEqual(await target(page), { docId: doc.doc_id, pageNo: expectedPage, term: phrase });
    }
  });

  await check("the palette finds a document by name and a view by its English name, and Escape closes it", async () => {
    await page.keyboard.press("Control+k");
    await page.waitForSelector("#km-palette");
    await page.click("[data-palette-scope='name']");
    await page.keyboard.type("收条");
    await page.waitForFunction(() => [...document.querySelectorAll("#km-palette [role=option]")].length === 1);
    assert.match(await page.locator("#km-palette-count").innerText(), /^匹配文书 1\/2 份$/);
    await page.click("[data-palette-scope='all']");
    await page.fill("#km-palette-input", "time");
    await page.waitForFunction(() => document.querySelector("#km-palette [data-selected='1']")?.dataset.kind === "view");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-palette", { state: "detached" });
    // The scope is kept between openings.
    await page.keyboard.press("Control+k");
    assert.equal(await page.getAttribute("[data-palette-scope='all']", "aria-pressed"), "true");
    assert.equal(await page.inputValue("#km-palette-input"), "");
    // The input takes the focus a moment after opening; a key before that
    // goes to the page, not to the palette.
    await page.waitForFunction(() => document.activeElement?.id === "km-palette-input");
    await page.keyboard.press("Escape");
    // The next check clicks the sidebar, which the palette's backdrop covers until it is gone.
    await page.waitForSelector("#km-palette", { state: "detached" });
  });

  await check("a document is retitled and retyped from its row, and removed after its confirmation", async () => {
    await box.fill("");
    await page.click("[data-scope-tab='filename']");
    const row = page.locator(`#km-sidebar [data-doc-id='${word.doc_id}']`);
    await row.hover();
    await row.locator("[data-action='edit']").click();
    await page.waitForSelector("#km-doc-edit");
    await page.fill("#km-doc-edit-title", "  收款收据  ");
    await page.selectOption("#km-doc-edit-type", "financial_flow");
    await page.click("#km-doc-edit-save");
    await page.waitForSelector("#km-doc-edit", { state: "detached" });
    await page.waitForFunction((id) => document.querySelector(`#km-sidebar [data-doc-id='${id}'] [data-doc-title]`)?.textContent === "收款收据", word.doc_id);
    const after = (await invoke(page, "list_documents", { caseId })).ok.find((d) => d.doc_id === word.doc_id);
    assert.deepEqual([after.doc_title, after.doc_type], ["收款收据", "financial_flow"]);
    assert.equal(await page.locator("#km-sidebar [data-group='type:financial_flow'] [data-doc-id]").count(), 1);
    await row.hover();
    await row.locator("[data-action='remove']").click();
    await page.waitForSelector("#km-doc-remove");
    assert.match(await page.locator("#km-doc-remove").innerText(), /确定从本地证据库删除《收款收据》（共 \d+ 页）/);
    await page.click("#km-doc-remove-confirm");
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 1);
    assert.deepEqual((await invoke(page, "list_documents", { caseId })).ok.map((d) => d.doc_id), [pdf.doc_id]);
  });

  await check("no page errors in the imported case", async () => assert.deepEqual(real.errors, []));

  // ---------------------------------------------------------------------------
  // A case whose one term is in 50,000 blocks.
  const many = await session(browser, "home-many");
  const p2 = many.page;
  // The search answers stream to the page as the host sends them (never
  // compressed), so the figures below are the page's own reading of them.
  const manyCase = await createCase(p2, "违约金大案", null);
  const dbPath = (await invoke(p2, "get_settings")).ok.db_path;
  const made = execFileSync(python, [join(root, "tests", "frontend", "many_hits_case.py"), dbPath, manyCase, TERM, String(MANY)], { encoding: "utf8" }).trim();
  assert.equal(made, String(MANY));
  await p2.reload();
  await p2.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 50, null, { timeout: 15000 });

  await check(`the palette lists all ${MANY} hits of one term exactly, draws only the rows in view and still answers keys`, async () => {
    // Long tasks of the main thread from here on.
    await p2.evaluate(() => {
      window.__kmLong = [];
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__kmLong.push(e.duration))).observe({ type: "longtask" });
    });
    await p2.keyboard.press("Control+k");
    await p2.waitForFunction(() => document.activeElement?.id === "km-palette-input");
    try {
    await p2.click("[data-palette-scope='content']");
    await p2.keyboard.type(TERM, { delay: 60 });
    const t0 = Date.now();
    await p2.waitForFunction((n) => document.querySelector("#km-palette-count")?.dataset.totalHits === String(n), MANY, { timeout: 60000 });
    const answered = Date.now() - t0;
    assert.match(await p2.locator("#km-palette-count").innerText(), new RegExp(`^正文检索命中 ${MANY} 处（无条数上限）$`));
    assert.equal(await p2.getAttribute("#km-palette-list", "data-rows"), String(MANY));
    const drawn = await p2.locator("#km-palette [role=option]").count();
    assert.ok(drawn > 0 && drawn < 60, `rows drawn: ${drawn}`);
    // Keys move the selection through the list; the key's answer is timed in the page.
    const keyMs = [];
    for (let i = 0; i < 30; i++) {
      keyMs.push(await p2.evaluate(() => new Promise((resolve) => {
        const input = document.querySelector("#km-palette-input");
        const before = document.querySelector("#km-palette [data-selected='1']")?.id;
        const t = performance.now();
        input.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
        const wait = () => (document.querySelector("#km-palette [data-selected='1']")?.id !== before ? resolve(performance.now() - t) : requestAnimationFrame(wait));
        requestAnimationFrame(wait);
      })));
    }
    assert.equal(await p2.getAttribute("#km-palette [data-selected='1']", "id"), "km-palette-item-30");
    // The end of the list is reached by scrolling and drawn as well.
    await p2.evaluate(() => {
      const l = document.querySelector("#km-palette-list");
      l.scrollTop = l.scrollHeight;
    });
    await p2.waitForFunction((n) => [...document.querySelectorAll("#km-palette [role=option]")].some((o) => o.id === `km-palette-item-${n - 1}`), MANY);
    // Typing on after the answer: the input keeps up.
    const typed = await p2.evaluate(() => new Promise((resolve) => {
      const input = document.querySelector("#km-palette-input");
      const t = performance.now();
      input.focus();
      document.execCommand("insertText", false, "条");
      requestAnimationFrame(() => resolve({ ms: performance.now() - t, value: input.value }));
    }));
    assert.equal(typed.value, `${TERM}条`);
    const long = await p2.evaluate(() => window.__kmLong);
    const worst = Math.max(0, ...long);
    const sorted = [...keyMs].sort((a, b) => a - b);
    console.log(`# palette, ${MANY} hits: answer shown ${answered} ms after typing; longest main-thread task ${worst.toFixed(0)} ms ` +
      `(${long.length} tasks over 50 ms: ${long.map((d) => d.toFixed(0)).join(", ")}); ArrowDown to next frame median ${sorted[15].toFixed(1)} ms, max ${sorted[29].toFixed(1)} ms; ` +
      `a typed character to next frame ${typed.ms.toFixed(1)} ms`);
    } finally {
      await p2.keyboard.press("Escape");
    }
  });

  await check(`the dossier column's content search counts all ${MANY} hits and draws only the cards in view`, async () => {
    await p2.click("[data-scope-tab='content']");
    await p2.fill("#km-sidebar-search", TERM);
    await p2.waitForFunction((n) => document.querySelector("#km-sidebar-summary [data-total-hits]")?.getAttribute("data-total-hits") === String(n), MANY, { timeout: 60000 });
    assert.equal(await p2.getAttribute("#km-sidebar-hits", "data-rows"), String(MANY));
    const cards = await p2.locator("#km-sidebar-hits [data-hit-doc]").count();
    assert.ok(cards > 0 && cards < 40, `cards drawn: ${cards}`);
  });

  await check("no page errors in the large case", async () => assert.deepEqual(many.errors, []));
} catch (e) {
  setupFailed(e);
} finally {
  await browser?.close();
  for (const s of sessions) await stop(s.serve);
  rmSync(work, { recursive: true, force: true });
  finish();
}
