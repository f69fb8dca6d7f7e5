// End-to-end: the case views on a case imported with our real engines, in
// Debian's Chromium against `kestrelmound --serve` on a fresh home. A
// "local_only" civil case gets a complaint (text) and a loan agreement (a PDF
// with a Chinese text layer); the overview's rule re-extraction fills the
// party columns; the timeline lists the dated facts; the offline rule check
// finds an anomaly whose cited page opens in the floating preview, and
// adopting it with a note moves it from "open" to "adopted"; a pending
// verification on the PDF's scanned page is shown beside that page,
// confirmed, then reopened; a failed decision or stage change leaves what
// was shown and says why; a graph drawn by our case-graph job over a
// scripted local model exports through the shell's save, and a graph whose
// texts try to become markup exports with every text escaped.
//   node case_views_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, openApp, invokeOk as ok, screenshot as shot } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node case_views_e2e.mjs <kestrelmound>");

const work = mkdtempSync(join(tmpdir(), "km-case-views-e2e-"));
const home = join(work, "home");
const vault = join(work, "vault");
const files = join(work, "files");
for (const d of [home, vault, files]) mkdirSync(d, { recursive: true });
for (const k of ["KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const serve = startServe(exe, { HOME: home, KESTRELMOUND_VAULT_ROOT: vault });
const { check, stop, session } = checks();
const python = join(root, "resources", "runtime", ".venv", "bin", "python");

// A scripted chat model on 127.0.0.1 for the graph: it links the first two
// nodes it is shown by a loan contract, and counts its calls.
const modelCalls = [];
const model = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    const asked = JSON.parse(body);
    modelCalls.push(asked);
    const { nodes } = JSON.parse(asked.messages.at(-1).content);
    const content = JSON.stringify({
      edges: nodes.length >= 2 ? [{ source: nodes[0].id, target: nodes[1].id, relation: "借款合同", category: "contract", evidence_note: "借款合同第1页" }] : [],
      summary: "张三与李四之间的借贷纠纷", quality_score: 82, missing_info: [],
    });
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content } }], usage: { total_tokens: 321 } }));
  });
});
const modelPort = await new Promise((resolve) => model.listen(0, "127.0.0.1", () => resolve(model.address().port)));

// The complaint as text; the loan agreement as a PDF page whose text layer is Chinese.
const complaint = join(files, "起诉状.txt");
writeFileSync(complaint, "原告张三，男。被告李四，男。\n2024年3月5日，张三向李四转账人民币50000元。\n");
const agreement = join(files, "借款合同.pdf");
execFileSync(python, ["-c", `
import sys, fitz
d = fitz.open()
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "借款合同", fontname="china-s", fontsize=18)
p.insert_text((72, 130), "出借人张三，借款人李四。", fontname="china-s", fontsize=12)
p.insert_text((72, 160), "2024年3月8日，李四收到借款人民币50000元。", fontname="china-s", fontsize=12)
d.save(sys.argv[1])
`, agreement]);

const text = (page, sel) => page.locator(sel).innerText();
const rail = (page, view) => page.click(`#km-rail [data-view='${view}']`);

await session(serve, async (browser, url) => {
  const { page, pageErrors } = await openApp(browser, url);

  const made = await ok(page, "create_case", {
    name: "张三诉李四", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  const caseId = made.id;
  const items = [complaint, agreement].map((p) => ({ item_id: null, pdf_path: p, pages: null, replace: null }));
  await ok(page, "start_batch_import", { req: { case_id: caseId, resume: null, items } });
  const deadline = Date.now() + 180000;
  let docs = [];
  while (docs.length < 2) {
    assert.ok(Date.now() < deadline, "both files imported within 180 s");
    await new Promise((r) => setTimeout(r, 500));
    docs = await ok(page, "list_documents", { caseId });
  }
  const pdfDoc = docs.find((d) => d.doc_title.includes("借款合同"));
  assert.ok(pdfDoc, JSON.stringify(docs));
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  await check("the overview's rule re-extraction puts the plaintiff and the defendant in their columns", async () => {
    await rail(page, "overview");
    await page.waitForSelector("#km-overview[data-loading='0']", { timeout: 60000 });
    await page.click("#km-extract-rules");
    // The start's notice, the job's first progress line, or, where the
    // documents' facts were already read when the case opened and the job
    // had nothing new to read, already its closing line.
    assert.match(await text(page, "#km-overview-notice"), /正在执行本地离线规则|规则提取完成/);
    await page.waitForSelector("#km-extract-rules:not([disabled])", { timeout: 120000 });
    await page.waitForFunction(() => /张三/.test(document.querySelector("#km-party-columns [data-column='left']")?.textContent ?? ""), null, { timeout: 60000 });
    assert.match(await text(page, "#km-party-columns [data-column='right']"), /李四/);
    assert.doesNotMatch(await text(page, "#km-overview-notice"), /抽取失败/);
    // The stat cards and the ledgers read the same overview.
    assert.match(await text(page, "#km-stat-cards"), /2 份/);
    assert.match(await text(page, "#km-directory-cards"), /张三/);
    await shot(page, "overview");
  });

  await check("marking our client is kept by the back end and shown in the clients bar", async () => {
    const row = page.locator("#km-party-columns [data-column='left'] li", { hasText: "张三" });
    await row.getByRole("button", { name: "我方代理" }).click();
    await page.waitForFunction(() => /张三/.test(document.querySelector("#km-our-clients")?.textContent ?? ""));
    const overview = await ok(page, "get_case_overview", { caseId });
    assert.equal(overview.persons.find((p) => p.name === "张三").is_our_client, true);
  });

  await check("a refused trial-stage change leaves the stage as it was and says why", async () => {
    await page.route("**/__km/invoke/update_case_trial_stage", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "案件不存在" }) }));
    const before = await text(page, "#km-stage-chip");
    await page.click("#km-stage-chip");
    await page.locator("#km-stage-popover").getByRole("button", { name: /^二审/ }).click();
    await page.waitForFunction(() => /切换审级失败：案件不存在/.test(document.querySelector("#km-overview-notice")?.textContent ?? ""), null, { timeout: 10000 });
    assert.equal(await text(page, "#km-stage-chip"), before);
    assert.equal((await ok(page, "list_cases")).find((c) => c.id === caseId).trial_stage, "first_instance");
    await page.unroute("**/__km/invoke/update_case_trial_stage");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-stage-popover", { state: "detached" });
  });

  await check("the timeline shows the dated facts in order with their source links", async () => {
    await rail(page, "timeline");
    await page.waitForFunction(() => document.querySelectorAll("#km-timeline [data-event]").length >= 2, null, { timeout: 30000 });
    const dates = await page.$$eval("#km-timeline [data-date-label]", (ls) => ls.map((l) => l.textContent));
    assert.ok(dates.includes("2024-03-05"), JSON.stringify(dates));
    assert.deepEqual([...dates].sort(), dates, "ascending");
    await shot(page, "timeline");
    // A person chip filters the timeline to that person.
    const before = dates.length;
    await page.locator("#km-timeline [data-person-chip]", { hasText: "张三" }).first().click();
    await page.waitForFunction(() => document.querySelector("#km-timeline-person")?.value === "张三");
    await page.waitForFunction((n) => document.querySelectorAll("#km-timeline [data-event]").length <= n, before, { timeout: 10000 });
    assert.ok((await page.locator("#km-timeline [data-event]").count()) >= 1);
  });

  await check("the offline rule check finds an anomaly whose cited page opens in the floating preview", async () => {
    await rail(page, "anomalies");
    await page.click("#km-analyze-rules");
    await page.waitForSelector("#km-anomalies-strip", { timeout: 5000 });
    await page.waitForFunction(() => document.querySelectorAll("#km-anomaly-list [data-anomaly]").length > 0, null, { timeout: 120000 });
    await page.waitForSelector("#km-anomaly-refs [data-ref]", { timeout: 10000 });
    await page.locator("#km-anomaly-refs [data-ref]").first().getByRole("button").click();
    await page.waitForSelector("#km-preview-slot", { state: "attached", timeout: 10000 });
    await shot(page, "anomaly-preview");
    const count = Number(await page.getAttribute("#km-preview-slot", "data-count"));
    const anomalies = await ok(page, "list_anomalies", { caseId, status: "open", anomalyType: null, severity: null });
    const shown = await page.getAttribute("#km-anomaly-detail [data-detail]", "data-detail");
    assert.equal(count, anomalies.find((a) => a.id === shown).evidence_refs.length);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-preview-slot", { state: "detached", timeout: 5000 });
  });

  await check("adopting a finding with a note moves it from open to adopted", async () => {
    const id = await page.getAttribute("#km-anomaly-detail [data-detail]", "data-detail");
    const before = await page.locator("#km-anomaly-list [data-anomaly]").count();
    await page.fill("#km-anomaly-note", "  庭审质证时使用  ");
    await page.click("#km-anomaly-adopt");
    await page.waitForFunction(([i, n]) => !document.querySelector(`#km-anomaly-list [data-anomaly='${i}']`) && document.querySelectorAll("#km-anomaly-list [data-anomaly]").length === n - 1, [id, before]);
    await page.click("#km-anomalies [data-status='confirmed']");
    await page.waitForSelector(`#km-anomaly-list [data-anomaly='${id}']`, { timeout: 10000 });
    assert.match(await text(page, `#km-anomaly-list [data-anomaly='${id}']`), /✓ 已采纳/);
    const saved = await ok(page, "list_anomalies", { caseId, status: "confirmed", anomalyType: null, severity: null });
    assert.equal(saved.find((a) => a.id === id).lawyer_note, "庭审质证时使用");
  });

  await check("a failed decision leaves the finding as it was and shows the back end's text", async () => {
    await page.route("**/__km/invoke/update_anomaly", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "异常项不存在: x" }) }));
    const id = await page.getAttribute("#km-anomaly-detail [data-detail]", "data-detail");
    await page.click("#km-anomaly-reopen");
    await page.waitForSelector("#km-anomaly-decision-error");
    assert.equal(await text(page, "#km-anomaly-decision-error"), "保存失败：异常项不存在: x");
    assert.equal(await page.locator(`#km-anomaly-list [data-anomaly='${id}']`).count(), 1);
    await page.unroute("**/__km/invoke/update_anomaly");
  });

  // A low-confidence reading on the PDF's page, as the transcription leaves one.
  const pageRow = execFileSync(python, ["-c", `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
pid, img = c.execute("SELECT id, image_rel_path FROM pages WHERE doc_id = ? ORDER BY 1 LIMIT 1", (sys.argv[2],)).fetchone()
c.execute("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, prompt_message, status) VALUES ('pv_e2e000000001', ?, ?, ?, 'low_confidence', '借款金额字迹存疑', 'pending')", (sys.argv[3], sys.argv[2], pid))
c.commit()
print(img or "")
`, (await ok(page, "get_settings")).db_path, pdfDoc.doc_id, caseId]).toString().trim();

  await check("a pending verification is shown on its scanned page, confirmed, then reopened", async () => {
    assert.ok(pageRow, "the PDF's page has a scan");
    await rail(page, "pending");
    await page.waitForSelector("#km-pending-list [data-pending='pv_e2e000000001']", { timeout: 15000 });
    await page.click("#km-pending-list [data-pending='pv_e2e000000001']");
    await page.waitForSelector("#km-pending-sheet img", { timeout: 15000 });
    assert.equal(await page.getAttribute("#km-pending-sheet img", "data-image-path"), pageRow);
    await page.waitForFunction(() => document.querySelector("#km-pending-sheet img")?.naturalWidth > 0, null, { timeout: 10000 });
    await shot(page, "pending");
    // The zoom clamp through the buttons: ten steps in stop at 500 %.
    for (let i = 0; i < 14; i++) await page.getByRole("button", { name: "放大原图（最高 500%）" }).first().click();
    assert.equal(await page.getAttribute("#km-pending-scan [data-zoom]", "data-zoom"), "5");
    await page.fill("#km-pending-note", "经比对原件，金额为 50000 元。");
    await page.click("#km-pending-confirm");
    await page.waitForSelector("#km-pending-list [data-pending='pv_e2e000000001']", { state: "detached", timeout: 10000 });
    await page.click("#km-pending [data-status='confirmed']");
    await page.waitForSelector("#km-pending-list [data-pending='pv_e2e000000001']", { timeout: 10000 });
    await page.click("#km-pending-list [data-pending='pv_e2e000000001']");
    assert.match(await text(page, "#km-pending-list [data-pending='pv_e2e000000001']"), /✓ 已确认无误/);
    assert.match(await text(page, "#km-pending"), /上次核对时间/);
    await page.click("#km-pending-reopen");
    await page.waitForSelector("#km-pending-list [data-pending='pv_e2e000000001']", { state: "detached", timeout: 10000 });
    const back = await ok(page, "list_pending_verifications", { caseId, status: "pending", category: null, docId: null });
    const item = back.find((v) => v.id === "pv_e2e000000001");
    assert.equal(item.lawyer_note, "经比对原件，金额为 50000 元。");
    assert.equal(item.verified_at, null);
  });

  await check("the graph is drawn by our case-graph job over a scripted local model, then exports", async () => {
    await ok(page, "upsert_model_profile", {
      payload: { id: null, name: "Scripted", mode: "", provider: "openai_compatible", base_url: `http://127.0.0.1:${modelPort}/v1`, api_key: null, clear_api_key: null, vlm_model: "fake-vision", llm_model: "fake-text", requires_api_key: false, activate: true },
    });
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    await rail(page, "overview");
    await page.waitForSelector("#km-overview[data-loading='0']", { timeout: 60000 });
    // Before the first run: the readiness box.
    await page.waitForSelector("#km-graph-readiness", { timeout: 10000 });
    await page.waitForSelector("#km-graph-generate:not([disabled])", { timeout: 10000 });
    await page.click("#km-graph-generate");
    await page.waitForSelector("#km-graph-export", { timeout: 120000 });
    assert.equal(modelCalls.length, 1, "one model call");
    const ledger = await text(page, "#km-graph-ledger");
    assert.match(ledger, /借款合同/);
    assert.match(ledger, /50,000/, "the transfer's amount");
    assert.match(await text(page, "#km-graph"), /质量评分 82\/100/);
    if (process.env.KM_SHOTS) await page.locator("#km-graph").screenshot({ path: join(process.env.KM_SHOTS, "graph-drawn.png") });
    const saves = [];
    await page.route("**/__km/invoke/__km.dialog.save_text_file", async (r) => {
      saves.push(JSON.parse(r.request().postData() || "{}"));
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: "/tmp/graph.html" }) });
    });
    await page.click("#km-graph-export");
    await page.waitForSelector("#km-graph-export-note");
    assert.match(saves[0].contents, /借款合同/);
    assert.match(await text(page, "#km-graph-export-note"), /\/tmp\/graph\.html/);
    await page.unroute("**/__km/invoke/__km.dialog.save_text_file");
  });

  await check("the graph exports one escaped HTML page through the shell's save", async () => {
    // A drawn graph whose texts try to become markup; the save is answered here.
    const evil = '<img src=x onerror="alert(1)">';
    const profile = await ok(page, "get_case_profile", { caseId });
    profile.graph = {
      status: "ready", ready: true, summary: evil, quality_score: 77, missing_info: [], updated_at: "e2e",
      nodes: [{ id: "a", label: `张三${evil}`, subtitle: "", category: "plaintiff" }, { id: "b", label: "李四", subtitle: "", category: "defendant" }],
      edges: [{ source: "a", target: "b", relation: evil, category: "money", amount_yuan: "50000", evidence_note: "", doc_id: pdfDoc.doc_id, doc_title: "借款合同", page_no: 1 },
        { source: "b", target: "a", relation: "还款", category: "money", amount_yuan: null, evidence_note: "", doc_id: null, doc_title: "", page_no: null }],
    };
    await page.route("**/__km/invoke/get_case_profile", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: profile }) }));
    const saves = [];
    await page.route("**/__km/invoke/__km.dialog.save_text_file", async (r) => {
      saves.push(JSON.parse(r.request().postData() || "{}"));
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: "/tmp/out.html" }) });
    });
    // Leaving and coming back remounts the overview, which reads the profile again.
    await rail(page, "timeline");
    await rail(page, "overview");
    await page.waitForFunction(() => /77\/100/.test(document.querySelector("#km-graph")?.textContent ?? ""), null, { timeout: 15000 });
    // One bidirectional edge group: arrows at both ends and "+1" on its pill.
    await page.waitForSelector("#km-graph-canvas path[marker-start]", { state: "attached", timeout: 10000 });
    assert.match(await text(page, "#km-graph-canvas [data-pill]"), /\+1$/);
    if (process.env.KM_SHOTS) await page.locator("#km-graph").screenshot({ path: join(process.env.KM_SHOTS, "graph.png") });
    await page.click("#km-graph-export");
    await page.waitForSelector("#km-graph-export-note");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].defaultPath, "张三诉李四_关系图谱.html");
    const html = saves[0].contents;
    assert.ok(!html.includes("<img"), "no markup from the graph's texts");
    assert.ok(html.includes("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"));
    assert.equal((html.match(/<tr><td>\d+<\/td>/g) ?? []).length, 2);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img[src='x']").length), 0, "the page itself drew no injected image");
    await page.unroute("**/__km/invoke/get_case_profile");
  });

  await check("in English at 1080 × 700 each case view fits the window and shows no Chinese beyond the dossier's own texts", async () => {
    await page.setViewportSize({ width: 1080, height: 700 });
    await page.evaluate(() => localStorage.setItem("km_ui_lang_v1", "en"));
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    const roots = { overview: "#km-overview[data-loading='0']", timeline: "#km-timeline [data-event]", anomalies: "#km-anomalies", pending: "#km-pending" };
    for (const [view, sel] of Object.entries(roots)) {
      await rail(page, view);
      await page.waitForSelector(sel, { timeout: 60000 });
      const found = await page.evaluate(() => {
        const main = document.querySelector("#km-main").cloneNode(true);
        main.querySelectorAll("[data-user-text]").forEach((e) => e.remove());
        const han = (main.textContent.match(/[\u4e00-\u9fff]+/g) ?? []);
        return { han, wide: document.documentElement.scrollWidth > window.innerWidth };
      });
      assert.deepEqual(found, { han: [], wide: false }, view);
      await shot(page, `en-${view}`);
    }
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work, after: () => model.close() });
