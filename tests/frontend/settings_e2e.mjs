// End-to-end: a compute profile with a key, in Debian's Chromium against
// `kestrelmound --serve` on a fresh home with a real (private) keyring (ctest
// starts one; run directly without one, the keys live for the run only). The
// lawyer loads a provider preset in the settings dialog, types a key and
// saves; after a reload the dialog shows the profile with only its masked
// key and an empty key field. Every answer and every event the page receives
// is recorded and searched for the raw key, which must never be in one.
// The routing switch goes to split and back, the status bar's mode menu
// opens the compute tab, and the account window refuses a sign-in over plain
// http to another machine and stores the lawyer's card.
//   node settings_e2e.mjs <path to kestrelmound>

import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, freshHome, invoke } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = programArgument("node settings_e2e.mjs <kestrelmound>");

const { work, home } = freshHome("km-settings-");
const serve = startServe(exe, { HOME: home });
const { check, session } = checks();

// A key no other text of the program could hold, and its masked form (first 4, "••••", last 4).
const KEY = "sk-e2e-RAWKEY-7f3c91d2ab";
const MASKED = "sk-e••••d2ab";
const SAVED_TEXT = "已安全保存";
const KEYS_FOR_THIS_RUN_TEXT = "系统密钥环不可用，密钥仅在本次运行中有效";
const SETTINGS_BUTTON = "#km-rail button[aria-label='算力方案、本地库、界面语言与外部 AI 设置']";

await session(serve, async (browser, url) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // Every event frame the page's event streams deliver, recorded before the page's own code runs.
  await context.addInitScript(() => {
    const frames = [];
    Object.defineProperty(window, "__km_frames__", { value: frames });
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...a) {
        super(...a);
        const add = this.addEventListener.bind(this);
        const record = (e) => frames.push(String(e.data ?? ""));
        add("message", record);
        const wrap = this.addEventListener;
        this.addEventListener = (type, fn, o) => {
          if (type !== "message") add(type, record);
          return wrap.call(this, type, fn, o);
        };
      }
    };
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Every command answer the page receives, and what it sent.
  const answers = [];
  const sent = [];
  page.on("response", async (r) => {
    if (!r.url().includes("/__km/invoke/")) return;
    sent.push({ name: r.url().split("/__km/invoke/")[1].split("?")[0], body: r.request().postData() ?? "" });
    try {
      answers.push(await r.text());
    } catch {
      answers.push("");
    }
  });

  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const keyring = await invoke(page, "update_settings", { payload: { advanced_mode: true } });
  assert.ok(keyring.ok, JSON.stringify(keyring));
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  const openSettings = async () => {
    await page.click(SETTINGS_BUTTON);
    await page.waitForSelector("#km-settings #km-profile-cards");
  };
  const profilesNow = async () => (await invoke(page, "get_settings")).ok.profiles;

  let before;
  await check("a provider preset loaded as a new profile, a key typed and saved", async () => {
    before = await profilesNow();
    await openSettings();
    await page.click("#km-presets-toggle");
    await page.click("#km-preset-list [data-preset='openai']");
    await page.waitForFunction(() => document.querySelector("#km-profile-name")?.value === "OpenAI 官方");
    assert.equal(await page.inputValue("#km-profile-key"), "", "the key field starts empty");
    await page.fill("#km-profile-key", KEY);
    await page.click("#km-settings-save");
    // With a keyring the save is plainly stored; without one (the script run
    // directly, outside its keyring wrapper) the same save is stored with the
    // notice that the key lasts for this run only.
    const savedMessage = async () => {
      await page.waitForFunction(
        (texts) => texts.some((t) => document.querySelector("#km-settings-message")?.textContent?.includes(t)),
        [SAVED_TEXT, KEYS_FOR_THIS_RUN_TEXT],
        { timeout: 15000 },
      );
      const cls = await page.getAttribute("#km-settings-message", "class");
      assert.ok(!cls.includes("rose"), "a stored save is not shown as a failure");
    };
    await savedMessage();
    assert.equal(await page.inputValue("#km-profile-key"), "", "the key field is cleared after Save");
    const after = await profilesNow();
    assert.equal(after.length, before.length + 1);
    // Saving again updates that profile; it adds no second one.
    await page.evaluate(() => (document.querySelector("#km-settings-message").textContent = ""));
    await page.click("#km-settings-save");
    await savedMessage();
    assert.equal((await profilesNow()).length, after.length, "a second Save adds no profile");
    const added = after.find((p) => !before.some((b) => b.id === p.id));
    assert.deepEqual([added.name, added.provider, added.has_api_key, added.api_key_masked], ["OpenAI 官方", "openai", true, MASKED]);
    // The key went out once, in the profile's own save.
    const carrying = sent.filter((s) => s.body.includes(KEY)).map((s) => s.name);
    assert.deepEqual(carrying, ["upsert_model_profile"]);
  });

  await check("after a reload the profile shows only its masked key and an empty key field", async () => {
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    await openSettings();
    const added = (await profilesNow()).find((p) => !before.some((b) => b.id === p.id));
    assert.ok(added);
    const state = await page.textContent(`#km-profile-cards [data-key-state='${added.id}']`);
    assert.ok(state.includes(MASKED), state);
    await page.click(`#km-profile-cards [data-profile='${added.id}']`);
    await page.waitForFunction((id) => document.querySelector("#km-profile-key")?.dataset.masked === id, MASKED);
    assert.equal(await page.inputValue("#km-profile-key"), "");
    const editor = await page.textContent("#km-profile-editor");
    assert.ok(editor.includes(MASKED), "the editor names the saved key by its masked form");
    assert.ok(!(await page.content()).includes(KEY), "the raw key is nowhere in the page");
  });

  await check("the routing switch goes to split and back to unified", async () => {
    await page.click("#km-routing-box [data-routing='split']");
    await page.waitForSelector("#km-routing-box [data-picker='llm']");
    let s = (await invoke(page, "get_settings")).ok;
    for (let i = 0; i < 50 && s.compute_routing_mode !== "split"; i++) {
      await page.waitForTimeout(100);
      s = (await invoke(page, "get_settings")).ok;
    }
    assert.equal(s.compute_routing_mode, "split");
    assert.ok(s.llm_profile_id, "split mode names a chat channel");
    await page.click("#km-routing-box [data-routing='unified']");
    for (let i = 0; i < 50 && s.compute_routing_mode !== "unified"; i++) {
      await page.waitForTimeout(100);
      s = (await invoke(page, "get_settings")).ok;
    }
    assert.deepEqual([s.compute_routing_mode, s.llm_profile_id], ["unified", ""]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-settings", { state: "detached" });
  });

  await check("the status bar's mode menu opens the compute tab", async () => {
    await page.click("#km-mode-button");
    await page.click("#km-status-bar button:has-text('打开工作台设置')");
    await page.waitForSelector("#km-settings [data-tab='vlm'][aria-selected='true']", { timeout: 5000 });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-settings", { state: "detached" });
  });

  await check("the account window refuses a plain-http gateway to another machine before any code is sent, and keeps the lawyer's card", async () => {
    await page.click("#km-rail button[aria-label='账户']");
    await page.waitForSelector("#km-account");
    await page.click("#km-gateway > button");
    await page.fill("#km-gateway-field", "http://10.0.0.5:8787");
    await page.fill("#km-signin-email", "lawyer@example.com");
    await page.click("#km-signin-submit");
    await page.waitForSelector("#km-account-message[role='alert']", { timeout: 15000 });
    assert.match(await page.textContent("#km-account-message"), /https:\/\//);
    assert.equal(await page.locator("#km-signin-code").count(), 0, "no code was sent");
    await page.click("[data-section='card']");
    await page.fill("#km-card-lawyer_name", "张三");
    await page.click("#km-card-save");
    await page.waitForFunction(() => document.querySelector("#km-account-message")?.textContent?.includes("律师名片已保存"));
    const card = (await invoke(page, "get_settings")).ok.lawyer_profile;
    assert.deepEqual([card.lawyer_name, card.lawyer_title], ["张三", "律师"]);
    await page.click("#km-account button[aria-label='关闭']");
    await page.waitForSelector("#km-account", { state: "detached" });
  });

  await check("at 1080 × 700 in English the compute and courtroom tabs fit and show no Chinese but the lawyer's own names", async () => {
    await page.setViewportSize({ width: 1080, height: 700 });
    await openSettings();
    await page.click("#km-settings [data-lang='en']");
    await page.waitForSelector("#km-settings [data-tab='vlm']:has-text('Compute & Local DB')");
    for (const tab of ["vlm", "court"]) {
      await page.click(`#km-settings [data-tab='${tab}']`);
      await page.waitForSelector(tab === "vlm" ? "#km-settings-form" : "#km-court-engines");
      const r = await page.evaluate(() => {
        const box = document.querySelector("#km-settings");
        const clone = box.cloneNode(true);
        clone.querySelectorAll("[data-user-text], [data-lang]").forEach((e) => e.remove());
        clone.querySelectorAll("select option:not(:checked)").forEach((o) => o.remove());
        return { han: clone.textContent.match(/[\u4e00-\u9fff]+/g) ?? [], wide: document.documentElement.scrollWidth > window.innerWidth || box.scrollWidth > box.clientWidth };
      });
      assert.deepEqual(r, { han: [], wide: false }, tab);
    }
    await page.keyboard.press("Escape");
  });

  await check("no answer and no event the page received holds the raw key", async () => {
    const frames = await page.evaluate(() => window.__km_frames__.slice());
    assert.ok(answers.length > 10, `answers recorded: ${answers.length}`);
    assert.ok(answers.some((a) => a.includes(MASKED)), "the masked key did reach the page");
    assert.deepEqual(answers.filter((a) => a.includes(KEY)), []);
    assert.deepEqual(frames.filter((f) => f.includes(KEY)), []);
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
