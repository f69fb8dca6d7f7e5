// End-to-end: the application frame in Debian's Chromium against
// `kestrelmound --serve` on a temporary vault. The frame loads settings and
// cases, the language switch retitles the window and re-renders every text,
// and a failed back-end command shows its own error text in the frame.
//   node frame_e2e.mjs <path to kestrelmound>
import { cpSync, mkdtempSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, launchChromium, startServe } from "../test_support/serve_host.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const exe = process.argv[2];
if (!exe) {
  console.error("usage: node frame_e2e.mjs <kestrelmound>");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "km-frame-e2e-"));
const vault = join(work, "vault");
// A vault named by the environment brings its own copy of the scripts.
cpSync(join(root, "resources", "runtime", "core"), join(vault, "core"), { recursive: true });
const serve = startServe(exe, { KESTRELMOUND_VAULT_ROOT: vault, HOME: join(work, "home") });

/** Every case database file under the vault (the main file and its WAL companions). */
function databaseFiles(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) found.push(...databaseFiles(p));
    else if (/\.db(-wal|-shm)?$/.test(name)) found.push(p);
  }
  return found;
}

const { check, setupFailed, stop, finish } = checks();

const text = (page, sel) => page.locator(sel).innerText();
const invoke = (page, name, args = {}) =>
  page.evaluate(([n, a]) => window.__km_host__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [name, args]);

let browser;
try {
  const url = await serve.url();
  browser = await launchChromium(chromium);
  const context = await browser.newContext();
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));

  await check("the frame renders with settings and cases loaded", async () => {
    await page.goto(url);
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    assert.equal(await page.title(), "kESTRELmOUND / 隼丘");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    assert.equal(await page.locator("#km-rail [data-view]").count(), 7);
    assert.equal(await text(page, "#km-status-left"), "本地 SQLite 只读隔离库就绪");
    assert.equal(await text(page, "#km-main h2"), "阅卷");
    assert.equal(await page.locator("#km-start-error").count(), 0);
  });

  await check("the language switch retitles the window and re-renders every text", async () => {
    const zhTexts = await page.locator("#km-frame").innerText();
    await page.click("#km-lang-button");
    await page.click("[data-lang='en']");
    await page.waitForFunction(() => document.title === "kESTRELmOUND");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await text(page, "#km-status-left"), "Local SQLite isolated vault ready");
    assert.equal(await text(page, "#km-main h2"), "Read");
    assert.equal(await text(page, "#km-lang-button"), "EN");
    const enTexts = await page.locator("#km-frame").innerText();
    assert.doesNotMatch(enTexts, /[\u4e00-\u9fff]/, "a Chinese text survived the switch: " + enTexts);
    assert.notEqual(enTexts, zhTexts);
    assert.equal(await page.evaluate(() => localStorage.getItem("km_ui_lang_v1")), "en");
    // The switch reaches the back end's settings too.
    await page.waitForFunction(async () => (await window.__km_host__.invoke("get_settings", {})).ui_lang === "en");

    await page.click("#km-lang-button");
    await page.click("[data-lang='ja']");
    await page.waitForFunction(() => document.title === "kESTRELmOUND / ケストレルマウンド");
    assert.equal(await text(page, "#km-main h2"), "閲覧");
    // The stored language wins at the next start.
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']");
    assert.equal(await page.title(), "kESTRELmOUND / ケストレルマウンド");
    assert.equal(await text(page, "#km-main h2"), "閲覧");

    await page.click("#km-lang-button");
    await page.click("[data-lang='zh']");
    await page.waitForFunction(() => document.title === "kESTRELmOUND / 隼丘");
    assert.equal(await page.locator("#km-frame").innerText(), zhTexts);
  });

  await check("a case created through the back end appears in the frame after a refresh", async () => {
    const made = await invoke(page, "create_case", {
      name: "张三诉李四", caseNumber: null, securityLevel: "byok", practiceArea: "general", clientSide: "na",
      filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
    });
    assert.ok(made.ok, JSON.stringify(made));
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']");
    await page.waitForFunction(() => document.querySelector("#km-top-bar")?.textContent?.includes("张三诉李四"));
    assert.equal(await text(page, "#km-status-left"), "0 份文书 · 0 页 · 0 切片");
  });

  await check("a view selected on the rail and the sidebar shortcut", async () => {
    await page.click("#km-rail [data-view='organize']");
    assert.equal(await text(page, "#km-main h2"), "整理");
    assert.equal(await page.locator("#km-sidebar").count(), 0, "organise hides the outer sidebar");
    assert.ok(await page.locator("#km-rail-sidebar").isDisabled());
    await page.click("#km-rail [data-view='reader']");
    assert.equal(await page.locator("#km-sidebar").count(), 1);
    await page.keyboard.press("Control+b");
    assert.equal(await page.locator("#km-sidebar").count(), 0);
    await page.keyboard.press("Control+B");
    assert.equal(await page.locator("#km-sidebar").count(), 1);
  });

  await check("a failed command shows the back end's error text in the frame's status line", async () => {
    // Replace the case database with a file that is not one.
    const files = databaseFiles(vault);
    const main = files.find((f) => f.endsWith(".db"));
    assert.ok(main, "no case database under the vault: " + files.join(", "));
    for (const f of files) renameSync(f, f + ".saved");
    writeFileSync(main, "this is not a database, ".repeat(200));
    const direct = await invoke(page, "list_cases");
    assert.ok(direct.err, "list_cases should fail on a broken database: " + JSON.stringify(direct));

    await page.reload();
    await page.waitForSelector("#km-start-error", { timeout: 15000 });
    const strip = await text(page, "#km-start-error");
    assert.ok(strip.includes("本地 SQLite 证据库连接异常：" + direct.err), strip);
    assert.equal(pageErrors.length, 0, pageErrors.join("\n"));

    // Put the database back: Retry clears the strip and the case returns.
    rmSync(main);
    for (const f of files) renameSync(f + ".saved", f);
    await page.click("#km-start-retry");
    await page.waitForSelector("#km-start-error", { state: "detached", timeout: 15000 });
    await page.waitForFunction(() => document.querySelector("#km-top-bar")?.textContent?.includes("张三诉李四"));
  });

  await check("a command that is not built yet fails with its own text, never crashing the frame", async () => {
    const r = await invoke(page, "get_auth_status");
    if (r.err) assert.ok(r.err.length > 0);
    assert.equal(await page.locator("#km-crash").count(), 0);
    assert.equal(pageErrors.length, 0, pageErrors.join("\n"));
  });
} catch (e) {
  setupFailed(e);
} finally {
  if (browser) await browser.close();
  await stop(serve);
  rmSync(work, { recursive: true, force: true });
}

finish();
