// End-to-end: a hearing's suggested reply in Debian's Chromium against
// `kestrelmound --serve` on a fresh home. A "local_only" case made in the top
// bar's dialog imports two Word files of its folder; court mode hears a
// file-fed microphone through our live worker over the test acoustic pack,
// and a local model stand-in answers on Ollama's loopback address as the
// courtroom engine's route finds it. The line shows its corrected text and
// the reply, the reply's basis button names the page the worker found in the
// case, and a click turns the exhibit viewer to that document and page.
//   node court_suggest_e2e.mjs <path to kestrelmound> [<acoustic pack folder>]
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, freshHome, invoke, importListed } from "../test_support/serve_host.mjs";
import { courtTestPack, fileMicrophone } from "../test_support/court_host.mjs";

const root = repoRoot;
const exe = programArgument("node court_suggest_e2e.mjs <kestrelmound> [<acoustic pack>]");
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const { work, home } = freshHome("km-court-suggest-");
const { check, session } = checks();

const pack = courtTestPack(process.argv[3], work);

// The model stand-in takes Ollama's address: where something else holds it,
// the test cannot run here, and says so (under CI that is a failure).
const SUGGESTION = "请求法庭准许我方先行交叉询问该证人，再允许其退庭。";
const requests = [];
const model = createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    res.setHeader("Content-Type", "application/json");
    if (req.url === "/api/tags") {
      res.end(JSON.stringify({ models: [{ name: "gemma4:e2b" }] }));
      return;
    }
    requests.push({ url: req.url, body: JSON.parse(body || "{}") });
    const content = JSON.stringify({ corrected_text: "The witness may step down.", suggestion: SUGGESTION, basis: [1] });
    res.end(JSON.stringify({ choices: [{ message: { content } }] }));
  });
});
try {
  await new Promise((resolve, reject) => {
    model.once("error", reject);
    model.listen(11434, "127.0.0.1", resolve);
  });
} catch (e) {
  console.log(`${process.env.CI === "true" ? "not ok" : "ok"} - 127.0.0.1:11434 is taken, the model stand-in cannot listen: ${e}`);
  rmSync(work, { recursive: true, force: true });
  process.exit(process.env.CI === "true" ? 1 : 0);
}

// One sentence of the pack's grammar, often enough for the unpaced capture.
fileMicrophone(home, work, ["the witness may step down"], 60);

const project = join(work, "张三诉李四");
mkdirSync(project, { recursive: true });
execFileSync(python, ["-c", `
import sys, docx
for path, text in ((sys.argv[1], "Hearing notes. The witness may step down only after cross examination by the defence."),
                   (sys.argv[2], "Statement of claim: repayment of the loan of 80000 yuan with interest.")):
    w = docx.Document()
    w.add_paragraph(text)
    w.save(path)
`, join(project, "证人笔录.docx"), join(project, "起诉状.docx")]);

const serve = startServe(exe, { HOME: home });

await session(serve, async (browser, url) => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.route("**/__km/invoke/__km.dialog.open", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: project }) }));
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  let caseId;
  await check("a case bound to the folder imports its two Word files", async () => {
    await page.click("#km-case-new");
    await page.waitForSelector("#km-new-case-dialog");
    await page.click("#km-case-folder-pick");
    await page.waitForFunction(() => document.querySelector("#km-case-name")?.value === "张三诉李四", null, { timeout: 15000 });
    await page.selectOption("#km-case-level", "local_only");
    await page.click("#km-case-area-civil");
    await page.click("#km-case-submit");
    await page.waitForSelector("#km-import-dialog", { timeout: 30000 });
    await importListed(page, 2, 120000);
    caseId = (await invoke(page, "list_cases")).ok[0].id;
  });

  const modelsDir = (await invoke(page, "get_court_models_status")).ok.models_dir;
  cpSync(pack, join(modelsDir, "acoustic_v2"), { recursive: true });
  // Someone's desktop: neither mute its speakers nor hold a keep-awake lock.
  const confirmed = await invoke(page, "update_settings", { payload: { court_enabled_confirmed: true, court_auto_mute: false, court_prevent_sleep: false } });
  assert.ok(confirmed.ok, JSON.stringify(confirmed));
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const docs = (await invoke(page, "list_documents", { caseId })).ok;
  const notes = docs.find((d) => d.doc_title === "证人笔录");
  const claim = docs.find((d) => d.doc_title === "起诉状");
  assert.ok(notes && claim, JSON.stringify(docs));

  await check("a hearing line carries its correction and a reply citing the page the worker found", async () => {
    await page.click("#km-court-button");
    await page.waitForSelector("#km-court-overlay[data-mode='court']", { timeout: 10000 });
    // The overlay shows before its session has started: ask until it runs.
    let status = (await invoke(page, "get_court_live_session_status")).ok;
    for (const until = Date.now() + 30000; !status.running && Date.now() < until; ) {
      await new Promise((r) => setTimeout(r, 200));
      status = (await invoke(page, "get_court_live_session_status")).ok;
    }
    assert.equal(status.llm_endpoint, "http://127.0.0.1:11434/v1", JSON.stringify(status));
    await page.waitForFunction((s) => document.querySelector("#km-court-lines")?.innerText.includes(s), SUGGESTION, { timeout: 90000 });
    if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, "court-suggestion.png") });
    const lines = await page.locator("#km-court-lines").innerText();
    assert.match(lines, /The witness may step down\./);
    assert.match(lines, /回应建议：/);
    const basis = page.locator("#km-court-lines button", { hasText: "依据" }).first();
    assert.match(await basis.innerText(), /证人笔录\s*P1/);
    // The model saw the utterance and the page's words, nothing of the other file.
    const prompt = requests[0].body.messages[1].content;
    assert.match(prompt, /发言：the witness may step down/);
    assert.match(prompt, /\[1\] 《证人笔录》第1页：Hearing notes\. The witness may step down/);
    assert.doesNotMatch(prompt, /Statement of claim/);
    assert.equal(requests[0].url, "/v1/chat/completions");
  });

  await check("the basis button turns the exhibit viewer to that document and page", async () => {
    await page.click(`#km-court-catalogue [data-court-doc='${claim.doc_id}']`);
    await page.waitForSelector(`#km-court-viewer[data-doc='${claim.doc_id}']`, { timeout: 10000 });
    await page.locator("#km-court-lines button", { hasText: "依据" }).first().click();
    await page.waitForSelector(`#km-court-viewer[data-doc='${notes.doc_id}'][data-page='1']`, { timeout: 10000 });
  });

  await check("leaving the hearing stops the session", async () => {
    await invoke(page, "stop_court_live_session");
    const status = (await invoke(page, "get_court_live_session_status")).ok;
    assert.equal(status.running, false);
    assert.deepEqual(pageErrors, []);
  });
}, { work, after: () => model.close() });
