// End-to-end: Debian's Chromium, driven by playwright-core, loads the page
// from `kestrelmound --serve`, invokes a command through the page's bridge,
// receives a back-end event, and sees the policy refuse an inline script.
//   node serve_page.mjs <path to kestrelmound>
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, launchChromium, startServe } from "../../test_support/serve_host.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const require = createRequire(join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const exe = process.argv[2];
if (!exe) {
  console.error("usage: node serve_page.mjs <kestrelmound>");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "km-e2e-"));
const vault = join(work, "vault");
const serve = startServe(exe, { KESTRELMOUND_VAULT_ROOT: vault, HOME: join(work, "home") });

const { check, setupFailed, stop, finish } = checks();

let browser;
try {
  const url = await serve.url();
  browser = await launchChromium(chromium);
  const context = await browser.newContext();
  const page = await context.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));

  await check("the page loads with the bridge and the frame renders", async () => {
    // The first load of a large page on a machine running the whole suite can
    // take longer than the default 30 s.
    const res = await page.goto(url, { timeout: 90000 });
    assert.equal(res.status(), 200);
    assert.match(res.headers()["content-security-policy"], /script-src 'self'/);
    await page.waitForFunction(() => typeof window.__km_host__?.invoke === "function");
    await page.waitForSelector("#km-frame", { timeout: 15000 });
    assert.equal(await page.title(), "kESTRELmOUND / 隼丘");
  });

  await check("a command answers through the bridge", async () => {
    const settings = await page.evaluate(() => window.__km_host__.invoke("get_settings", {}));
    assert.equal(typeof settings, "object");
    assert.ok("ui_lang" in settings && "profiles" in settings, JSON.stringify(settings).slice(0, 200));
    const err = await page.evaluate(() =>
      window.__km_host__.invoke("no_such_command", {}).then(() => "resolved", (e) => String(e)));
    assert.notEqual(err, "resolved");
    assert.ok(err.length > 0);
  });

  await check("a back-end event reaches a listener", async () => {
    const payload = await page.evaluate(async () => {
      const got = new Promise((resolve) => {
        window.__km_host__.listen("advanced-mode-changed", (p) => resolve(p));
      });
      await new Promise((r) => setTimeout(r, 50));
      const before = await window.__km_host__.invoke("get_settings", {});
      await window.__km_host__.invoke("update_settings", { payload: { advanced_mode: !before.advanced_mode } });
      return await Promise.race([got, new Promise((_, reject) => setTimeout(() => reject("no event in 10 s"), 10000))]);
    });
    assert.equal(typeof payload, "boolean");
    await page.waitForFunction(
      (on) => document.querySelector("#km-mode-button")?.textContent === (on ? "进阶模式" : "模式"), payload, { timeout: 5000 });
  });

  await check("the page's application-menu item flips advanced mode through the menu handler", async () => {
    const before = await page.evaluate(() => window.__km_host__.invoke("get_settings", {}));
    await page.locator("body").click({ position: { x: 700, y: 400 } }).catch(() => undefined);
    await page.keyboard.press("Control+Shift+A");
    await page.waitForFunction(
      (on) => document.querySelector("#km-mode-button")?.textContent === (on ? "进阶模式" : "模式"), !before.advanced_mode,
      { timeout: 5000 });
    const after = await page.evaluate(() => window.__km_host__.invoke("get_settings", {}));
    assert.equal(after.advanced_mode, !before.advanced_mode);
    // The page's item, shown with the same accelerator as the window's menu.
    await page.locator("#km-mode-button").click();
    assert.match(await page.locator("footer kbd").innerText(), /Ctrl\+Shift\+A/);
    await page.locator("#km-mode-button").click();
  });

  await check("the policy refuses an inline script", async () => {
    const outcome = await page.evaluate(async () => {
      const violation = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true }));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
      const directive = await Promise.race([violation, new Promise((r) => setTimeout(() => r(null), 5000))]);
      return { ran: window.__inlineRan === true, directive };
    });
    assert.equal(outcome.ran, false, "the inline script must not run");
    assert.match(String(outcome.directive), /^script-src/);
  });

  await check("a script from anywhere but the page's own origin is refused", async () => {
    const directive = await page.evaluate(async () => {
      const violation = new Promise((resolve) =>
        document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true }));
      const s = document.createElement("script");
      s.src = "http://127.0.0.2:9/x.js";
      document.body.appendChild(s);
      return await Promise.race([violation, new Promise((r) => setTimeout(() => r(null), 5000))]);
    });
    assert.match(String(directive), /^script-src/);
  });

  await check("inline style attributes, data and blob images are allowed", async () => {
    const r = await page.evaluate(async () => {
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="2" height="2"/>';
      const load = (src) => new Promise((res) => {
        const img = new Image();
        img.onload = () => res(true);
        img.onerror = () => res(false);
        img.src = src;
      });
      const d = document.createElement("div");
      d.setAttribute("style", "width: 123px");
      document.body.appendChild(d);
      return {
        width: d.getBoundingClientRect().width,
        data: await load("data:image/svg+xml," + encodeURIComponent(svg)),
        blob: await load(URL.createObjectURL(new Blob([svg], { type: "image/svg+xml" }))),
      };
    });
    assert.deepEqual(r, { width: 123, data: true, blob: true });
  });

  await check("a page request without the token is refused", async () => {
    const bare = url.replace(/\?token=.*$/, "");
    const fresh = await browser.newContext();
    const p = await fresh.newPage();
    const res = await p.goto(bare);
    assert.equal(res.status(), 401);
    await fresh.close();
  });
} catch (e) {
  setupFailed(e);
} finally {
  if (browser) await browser.close();
  await stop(serve);
  rmSync(work, { recursive: true, force: true });
}

finish();
