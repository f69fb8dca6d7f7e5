// End-to-end: redaction and filing of a case in Debian's Chromium against
// `kestrelmound --serve` on a fresh home, with our real scripts. A case of a
// text PDF and a Word file is imported; in the redaction view the lawyer
// scans it and adds a rule with aliases, exports a redacted Markdown bundle
// (no name, alias or phone number left in it), restores a document that came
// back with tokens twice in place (the second restore never replaces the
// first), then files the dossier into numbered folders in a temporary folder
// and audits that folder read-only. Pickers are answered through routed
// `__km.dialog.*` invokes.
//   node redaction_organize_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, launchChromium, startServe, repoRoot, playwrightChromium, programArgument, freshHome, invoke, until } from "../test_support/serve_host.mjs";

const root = repoRoot;
const chromium = playwrightChromium();

const exe = programArgument("node redaction_organize_e2e.mjs <kestrelmound>");

const shots = process.env.KM_SHOTS_DIR || "";
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const { work, home } = freshHome("km-redact-organize-");
const serve = startServe(exe, { HOME: home });
const { check, setupFailed, stop, finish } = checks();

const PHONE = "13812345678";
const project = join(work, "张三诉李四借款纠纷");
mkdirSync(project, { recursive: true });
execFileSync(python, ["-c", `
import sys, fitz, docx
d = fitz.open()
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "借款合同", fontname="china-s", fontsize=16)
p.insert_text((72, 120), "出借人：张三。", fontname="china-s", fontsize=12)
p.insert_text((72, 140), "借款人：李四，小李承诺于二〇二四年六月三十日前归还。", fontname="china-s", fontsize=12)
d.save(sys.argv[1])
w = docx.Document()
w.add_paragraph("收条：李总今收到张三交付的借款人民币伍万元整。张三联系电话${PHONE}。")
w.save(sys.argv[2])
`, join(project, "借款合同.pdf"), join(project, "收条.docx")]);

const sha = (p) => createHash("sha256").update(readFileSync(p)).digest("hex");
const shot = async (page, name) => {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: false });
};
const fitsWidth = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

let browser;
try {
  const url = await serve.url();
  browser = await launchChromium(chromium);
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // What the next folder or file picker answers, and what the save dialog answers.
  let openAnswer = null;
  let saveAnswer = null;
  const saveAsked = [];
  await page.route("**/__km/invoke/__km.dialog.open", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: openAnswer }) }));
  await page.route("**/__km/invoke/__km.dialog.save", (r) => {
    saveAsked.push(JSON.parse(r.request().postData() || "{}"));
    return r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: saveAnswer }) });
  });
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  const made = await invoke(page, "create_case", {
    name: "张三诉李四借款纠纷", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: project, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  const caseId = made.ok.id;
  const started = await invoke(page, "start_batch_import", {
    req: { case_id: caseId, items: [{ pdf_path: join(project, "借款合同.pdf") }, { pdf_path: join(project, "收条.docx") }], resume: false },
  });
  assert.ok(started.ok, JSON.stringify(started));
  await until("both documents", async () => ((await invoke(page, "list_documents", { caseId })).ok ?? []).length === 2, 180000);
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const entries = async () => (await invoke(page, "list_redaction_entries", { caseId })).ok ?? [];

  await check("the redaction view scans the case and takes a typed rule with its aliases", async () => {
    await page.click("#km-rail [data-view='redaction']");
    await page.waitForSelector("#km-redaction");
    // Documents whose parties await the lawyer are held from the scan until taken in.
    for (let left = await page.locator("#km-redaction-held [data-held]").count(); left > 0; left--) {
      await page.locator("#km-redaction-held [data-held] button").first().click();
      await page.waitForFunction((n) => document.querySelectorAll("#km-redaction-held [data-held]").length === n, left - 1, { timeout: 15000 });
    }
    await page.click("#km-redaction-scan");
    await page.waitForSelector("#km-redaction-success", { timeout: 120000 });
    assert.equal(await page.locator("#km-redaction-error").count(), 0, await page.locator("#km-redaction-error").innerText().catch(() => ""));
    await page.waitForFunction(() => document.querySelectorAll("#km-redaction-table [data-entry]").length > 0, null, { timeout: 15000 });
    // The scan itself finds the parties the contract names after their roles.
    const scanned = (await entries()).filter((e) => e.source === "auto" && e.category === "person").map((e) => e.original_text);
    assert.deepEqual(scanned.filter((n) => n === "张三" || n === "李四").sort(), ["张三", "李四"].sort());
    await page.fill("#km-redaction-add-original", "张三");
    await page.click("#km-redaction-add");
    await page.waitForFunction(() => /张三/.test(document.querySelector("#km-redaction-success")?.textContent ?? ""), null, { timeout: 15000 });
    await page.fill("#km-redaction-add-original", "  李四 ");
    await page.fill("#km-redaction-add-aliases", "小李，李总;\n");
    await page.click("#km-redaction-add");
    await page.waitForFunction(() => /李四/.test(document.querySelector("#km-redaction-success")?.textContent ?? ""), null, { timeout: 15000 });
    const li = (await entries()).find((e) => e.original_text === "李四" && e.source === "manual");
    assert.ok(li, "the rule is stored");
    assert.deepEqual([...li.aliases].sort(), ["小李", "李总"].sort());
    assert.equal(li.enabled, true);
    const texts = (await entries()).filter((e) => e.enabled).map((e) => e.original_text);
    assert.ok(texts.includes(PHONE), `the scan made the phone number a rule: ${JSON.stringify(texts)}`);
    await page.waitForFunction((id) => document.querySelector(`[data-entry='${id}']`) !== null, li.id);
    await shot(page, "redaction-map");
  });

  const bundle = join(work, "out", "bundle.md");
  mkdirSync(dirname(bundle), { recursive: true });
  await check("a redacted Markdown bundle holds no name, alias or phone number and passes its leak check", async () => {
    await page.click("#km-redaction-tab-export");
    saveAnswer = bundle;
    await page.click("#km-redaction-export");
    await page.waitForSelector("#km-redaction-export-result", { timeout: 120000 });
    assert.match(saveAsked.at(-1)?.defaultPath ?? "", /^全量脱敏证据材料_\d{8}\.md$/);
    assert.equal(await page.locator("#km-redaction-export-path").innerText(), bundle);
    assert.equal(await page.locator("#km-redaction-warnings").count(), 0, "the leak check found nothing left");
    assert.match(await page.locator("#km-redaction-export-result").innerText(), /泄露自检通过/);
    const text = readFileSync(bundle, "utf8");
    for (const secret of ["张三", "李四", "小李", "李总", PHONE]) assert.ok(!text.includes(secret), `the bundle holds ${secret}`);
    const li = (await entries()).find((e) => e.original_text === "李四" && e.source === "manual");
    assert.ok(text.includes(li.token), "the bundle carries the token");
    await shot(page, "redaction-export");
  });

  await check("a deleted rule fails the next export with a counted message and leaves no file; a rescan mends it", async () => {
    const phone = (await entries()).find((e) => e.original_text === PHONE);
    await page.click("#km-redaction-tab-map");
    await page.locator(`[data-entry='${phone.id}'] button[aria-label='删除']`).click();
    await page.waitForFunction((id) => document.querySelector(`[data-entry='${id}']`) === null, phone.id, { timeout: 15000 });
    await page.click("#km-redaction-tab-export");
    const refused = join(work, "out", "refused.md");
    saveAnswer = refused;
    await page.click("#km-redaction-export");
    await page.waitForSelector("#km-redaction-error", { timeout: 120000 });
    const text = await page.locator("#km-redaction-error").innerText();
    assert.match(text, /泄露自检未通过/);
    assert.match(text, /1 处电话/);
    assert.ok(!text.includes(PHONE), "the message never quotes the number");
    assert.ok(!existsSync(refused), "nothing is left under the name");
    await shot(page, "redaction-leak-refused");
    await page.click("#km-redaction-tab-map");
    await page.click("#km-redaction-scan");
    await page.waitForFunction(() => /自动扫描完成/.test(document.querySelector("#km-redaction-success")?.textContent ?? ""), null, { timeout: 120000 });
    await page.click("#km-redaction-tab-export");
    await page.click("#km-redaction-export");
    await page.waitForSelector("#km-redaction-export-result", { timeout: 120000 });
    assert.ok(!readFileSync(refused, "utf8").includes(PHONE));
  });

  await check("a document restored in place twice gets two files, the first left as it was", async () => {
    const all = await entries();
    const zs = all.find((e) => e.original_text === "张三");
    const li = all.find((e) => e.original_text === "李四");
    assert.ok(zs && li, JSON.stringify(all.map((e) => e.original_text)));
    const back = join(work, "out", "代理意见.md");
    writeFileSync(back, `${zs.token} 与 ${li.token.slice(1, -1)} 之间的借款关系成立。\n`);
    await page.click("#km-redaction-tab-restore");
    openAnswer = back;
    await page.click("#km-redaction-dropzone button");
    await page.waitForFunction((p) => document.querySelector("#km-redaction-restore-file")?.textContent === p, back);
    await page.click("#km-redaction-restore-in-place");
    await page.waitForSelector("#km-redaction-file-result", { timeout: 60000 });
    const first = await page.locator("#km-redaction-file-output").innerText();
    assert.equal(first, join(work, "out", "代理意见_已还原真名.md"));
    assert.equal(readFileSync(first, "utf8"), "张三 与 李四 之间的借款关系成立。\n");
    const before = sha(first);
    await page.click("#km-redaction-restore-in-place");
    await page.waitForFunction((p) => document.querySelector("#km-redaction-file-output")?.textContent !== p, first, { timeout: 60000 });
    const second = await page.locator("#km-redaction-file-output").innerText();
    assert.equal(second, join(work, "out", "代理意见_已还原真名_2.md"));
    assert.equal(sha(first), before, "the first restore is unchanged");
    assert.equal(readFileSync(second, "utf8"), readFileSync(first, "utf8"));
    await shot(page, "redaction-restore");
  });

  const target = join(work, "filed");
  mkdirSync(target, { recursive: true });
  await check("the organize view files the dossier into numbered folders in a chosen folder", async () => {
    await page.click("#km-rail [data-view='organize']");
    await page.waitForSelector("#km-organize-list [data-doc]", { timeout: 60000 });
    assert.equal(await page.locator("#km-organize-list [data-doc]").count(), 2);
    openAnswer = target;
    await page.click("#km-organize-export");
    await page.waitForSelector("#km-organize-export-result", { timeout: 120000 });
    assert.equal(await page.getAttribute("#km-organize-export-result", "data-status"), "ok", await page.locator("#km-organize-export-result").innerText());
    const filed = join(target, "张三诉李四借款纠纷_kESTRELmOUND");
    assert.equal(await page.locator("#km-organize-export-target").innerText(), filed);
    const folders = readdirSync(filed).filter((n) => /^\d{2}/.test(n));
    assert.ok(folders.length >= 9, `numbered folders: ${folders}`);
    // The originals are copied, never moved.
    assert.ok(existsSync(join(project, "借款合同.pdf")) && existsSync(join(project, "收条.docx")));
    // The focused document's page shows on the right and zooms.
    await page.waitForFunction(() => { const i = document.querySelector("#km-organize-scan img"); return i && i.complete && i.naturalWidth > 0; }, null, { timeout: 30000 });
    await page.click("#km-organize-preview [aria-label='放大']");
    await page.waitForFunction(() => document.querySelector("#km-organize-zoom")?.textContent === "125%");
    await page.click("#km-organize-zoom");
    await page.waitForFunction(() => document.querySelector("#km-organize-zoom")?.textContent === "100%");
    await shot(page, "organize");
  });

  await check("a smart split and a semantic plan are proposed from the case's own pages by the local rules", async () => {
    await page.click("#km-organize-smart-split");
    await page.waitForSelector("#km-organize-split-panel", { timeout: 120000 });
    assert.equal(await page.locator("#km-organize-error").count(), 0);
    assert.ok(Number(await page.getAttribute("#km-organize-split-panel", "data-groups")) >= 2, "a group per document");
    await page.click("#km-organize-split-panel button:has-text('放弃')");
    await page.waitForSelector("#km-organize-split-panel", { state: "detached" });
    await page.click("#km-organize-semantic");
    await page.waitForSelector("#km-organize-semantic-panel [data-item]", { timeout: 120000 });
    assert.equal(await page.locator("#km-organize-semantic-panel [data-item]").count(), 2);
    await page.click("#km-organize-semantic-apply");
    await page.waitForSelector("#km-organize-semantic-result", { timeout: 120000 });
    assert.match(await page.locator("#km-organize-semantic-result").innerText(), /已完成 2 份文件的语义画像写入/);
    assert.equal(await page.locator("#km-organize-error").count(), 0);
    await page.waitForSelector("#km-organize-list [data-doc]");
  });

  await check("the read-only audit of the filed folder finds no conflict and changes nothing", async () => {
    const filed = join(target, "张三诉李四借款纠纷_kESTRELmOUND");
    const listing = () => execFileSync("find", [filed, "-printf", "%P %s\n"]).toString().split("\n").sort().join("\n");
    const before = listing();
    await page.click("#km-organize-options");
    await page.click("#km-organize-audit-open");
    await page.waitForSelector("#km-folder-audit");
    assert.equal(await page.inputValue("#km-audit-path"), filed, "the audit starts on the filed folder");
    await page.click("#km-audit-run");
    await page.waitForSelector("#km-audit-result", { timeout: 60000 });
    assert.equal(await page.getAttribute("#km-audit-result", "data-issues"), "0", await page.locator("#km-audit-result").innerText());
    assert.equal(await page.locator("[data-counter='conflicts'] div").first().innerText(), "0");
    assert.equal(await page.locator("[data-counter='loose'] div").first().innerText(), "0");
    assert.equal(await page.locator("[data-counter='duplicates'] div").first().innerText(), "0");
    assert.equal(listing(), before, "the audit wrote nothing");
    await shot(page, "audit");
    await page.click("#km-audit-close");
    await page.waitForSelector("#km-folder-audit", { state: "detached" });
  });

  await check("both views fit a 1080 × 700 window and the page logged no error", async () => {
    await page.setViewportSize({ width: 1080, height: 700 });
    assert.ok(await fitsWidth(page), "organize");
    await page.click("#km-rail [data-view='redaction']");
    await page.waitForSelector("#km-redaction");
    assert.ok(await fitsWidth(page), "redaction");
    await shot(page, "redaction-small");
    assert.deepEqual(pageErrors, []);
  });
  await stop(serve);
} catch (e) {
  setupFailed(e);
  serve.process.kill("SIGKILL");
} finally {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
}
finish();
