// End-to-end: the case chat in Debian's Chromium against `kestrelmound
// --serve` on a fresh home, with our real chat agent and a scripted
// OpenAI-compatible model on 127.0.0.1. A "local_only" case holds a loan note
// whose second page names the amount; the lawyer asks in the drawer, the
// answer streams in with its two tool calls, cites that page, and the citation
// opens the floating preview at page 2. After a reload the conversation is
// still there (the page's stored history), and a second question carries the
// first exchange; a third answer stopped halfway keeps what had arrived.
//   node chat_e2e.mjs <path to kestrelmound>
import { execFileSync, spawn } from "node:child_process";

import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, freshHome, invoke } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node chat_e2e.mjs <kestrelmound>");

const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const { work, home } = freshHome("km-chat-e2e-");
const { check, stop, session } = checks();

// The scripted model: searches for the amount, reads the first hit's page, answers citing it,
// one piece of the answer a second, so an answer can be stopped halfway.
const model = spawn(python, [join(root, "tests", "test_support", "fake_chat_model.py"), "伍万元", "slow"], { stdio: ["pipe", "pipe", "inherit"] });
const modelPort = await new Promise((resolve, reject) => {
  let out = "";
  const timer = setTimeout(() => reject(new Error("the fake model printed no port")), 15000);
  model.stdout.on("data", (c) => {
    out += c;
    const m = out.match(/^(\d+)\n/);
    if (m) {
      clearTimeout(timer);
      resolve(Number(m[1]));
    }
  });
  model.on("exit", () => reject(new Error("the fake model ended: " + out)));
});

const serve = startServe(exe, { HOME: home });

await session(serve, async (browser, url) => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const pageAsks = [];
  page.on("request", (r) => {
    if (r.url().includes("/__km/invoke/get_document_page")) pageAsks.push(JSON.parse(r.postData() || "{}"));
  });
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  // A loopback profile pointing at the scripted model, made active; a local-only case routes to it.
  const profile = await invoke(page, "upsert_model_profile", {
    payload: { id: null, name: "Scripted", mode: "", provider: "openai_compatible", base_url: `http://127.0.0.1:${modelPort}/v1`, api_key: null, clear_api_key: null, vlm_model: "fake-vision", llm_model: "fake-text", requires_api_key: false, activate: true },
  });
  assert.ok(profile.ok, JSON.stringify(profile));
  const made = await invoke(page, "create_case", {
    name: "张三诉李四借款", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  const caseId = made.ok.id;
  const { db_path: dbPath, vault_root: vaultRoot } = (await invoke(page, "get_settings")).ok;
  // Two scanned pages, their images drawn by the library our engines render with.
  execFileSync(python, ["-c", `
import os, sqlite3, sys, fitz
c = sqlite3.connect(sys.argv[1], isolation_level="IMMEDIATE", timeout=60)
case, vault = sys.argv[2], sys.argv[3]
os.makedirs(os.path.join(vault, "e2e_pages"), exist_ok=True)
c.execute("INSERT INTO documents (id, case_id, doc_title) VALUES ('doc_loan', ?, '借条')", (case,))
for n in (1, 2):
    d = fitz.open()
    p = d.new_page(width=300, height=420)
    p.insert_text((40, 80), "Page %d" % n, fontsize=24)
    rel = "e2e_pages/doc_loan_p%d.png" % n
    p.get_pixmap().save(os.path.join(vault, rel))
    c.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num, image_rel_path, width, height, orientation) VALUES (?, ?, 'doc_loan', ?, ?, 300, 420, 0)", ("doc_loan_p%d" % n, case, n, rel))
c.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES ('doc_loan_b1', ?, 'doc_loan', 'doc_loan_p1', 0, '借条')", (case,))
c.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) VALUES ('doc_loan_b2', ?, 'doc_loan', 'doc_loan_p2', 0, '今借到张三人民币伍万元整，借款人李四。')", (case,))
c.commit()
`, dbPath, caseId, vaultRoot]);
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  await page.waitForSelector("#km-sidebar [data-doc-id]", { timeout: 15000 });

  const answers = () => page.locator("#km-chat [data-role='assistant']");
  await check("a question asked in the drawer streams an answer that cites the page the agent read", async () => {
    await page.click("#km-chat-button");
    await page.waitForSelector("#km-chat:not(.hidden) #km-chat-input", { timeout: 5000 });
    assert.equal(await page.locator("#km-chat-notready").count(), 0, "the scripted profile makes the case ready");
    await page.fill("#km-chat-input", "借了多少钱？");
    await page.press("#km-chat-input", "Enter");
    await page.waitForSelector("#km-chat[data-streaming='1']", { timeout: 5000 }).catch(() => undefined);
    await page.waitForSelector("#km-chat[data-streaming='0'] [data-role='assistant'][data-streaming='0'] [data-answer-content]", { timeout: 60000 });
    const text = await answers().last().innerText();
    assert.match(text, /第2页/);
    assert.match(text, /已完成本地取证（调用 2 次只读工具 · 含深度推理）/);
    assert.equal(await page.locator("#km-chat [data-answer-error]").count(), 0);
    if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, "chat-answer.png") });
    const cites = await page.$$eval("#km-chat [data-citations] [data-cite-doc]", (bs) => bs.map((b) => [b.dataset.citeDoc, b.dataset.citePage]));
    assert.deepEqual(cites, [["doc_loan", "2"]]);
  });

  await check("the citation opens the floating preview at the cited page", async () => {
    pageAsks.length = 0;
    await page.click("#km-chat [data-citations] [data-cite-doc='doc_loan']");
    await page.waitForSelector("#km-preview-slot[data-count='1'] #km-preview", { timeout: 10000 });
    assert.match(await page.locator("#km-preview-title").innerText(), /借条/);
    if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, "chat-preview.png") });
    await page.waitForSelector("#km-preview img", { timeout: 10000 });
    assert.match(await page.locator("#km-preview-header").innerText(), /P2/);
    assert.ok(pageAsks.some((a) => a.docId === "doc_loan" && a.seqPageNum === 2), JSON.stringify(pageAsks));
    await page.click("#km-preview-close");
  });

  await check("after a reload the conversation is still there and a second question carries it", async () => {
    const stored = await page.evaluate((id) => JSON.parse(localStorage.getItem(`km_chat_v1_${id}`) || "[]"), caseId);
    assert.equal(stored.length, 2);
    assert.ok(stored.every((m) => m.streaming === false));
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    await page.click("#km-chat-button");
    await page.waitForSelector("#km-chat [data-role='assistant']", { timeout: 5000 });
    const sent = [];
    page.on("request", (r) => {
      if (r.url().includes("/__km/invoke/start_case_chat")) sent.push(JSON.parse(r.postData() || "{}"));
    });
    await page.fill("#km-chat-input", "还款期限呢？");
    await page.press("#km-chat-input", "Enter");
    await page.waitForFunction(() => document.querySelectorAll("#km-chat [data-role='assistant'][data-streaming='0'] [data-answer-content]").length === 2, null, { timeout: 60000 });
    assert.equal(sent.length, 1);
    const req = sent[0].req;
    assert.equal(req.case_id, caseId);
    assert.deepEqual(req.messages.map((m) => m.role), ["user", "assistant", "user"]);
    assert.equal(req.messages[2].content, "还款期限呢？");
    assert.equal(req.current_doc_id, "doc_loan", "the open document goes with the question");
  });

  await check("stopping an answer halfway keeps what arrived and ends it with the stop mark", async () => {
    await page.fill("#km-chat-input", "利息怎么约定？");
    await page.press("#km-chat-input", "Enter");
    const last = "#km-chat [data-role='assistant']:last-child";
    await page.waitForFunction((sel) => (document.querySelector(`${sel}[data-streaming='1'] [data-answer-content]`)?.textContent ?? "").length > 0, last, { timeout: 60000 });
    await page.click("#km-chat-stop");
    await page.waitForSelector(`${last}[data-streaming='0']`, { timeout: 30000 });
    const text = await page.locator(`${last} [data-answer-content]`).innerText();
    assert.match(text, /^根据[\s\S]*\(Stopped\)$/);
    assert.doesNotMatch(text, /借款人李四。/, "the rest of the answer never came");
    assert.equal(await page.getAttribute("#km-chat", "data-streaming"), "0");
    assert.ok(await page.isEnabled("#km-chat-input"), "a new question can be asked");
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work, after: () => model.stdin.end() });
