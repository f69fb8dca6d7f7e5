// End-to-end: a new user's cases, in Debian's Chromium against
// `kestrelmound --serve` on a fresh home. The user creates a case from the
// top bar with a project folder (the folder picker answered through a routed
// dialog call; the folder's name fills the case name), sees it in the
// switcher and the import review of its files, edits its practice area and
// security level, groups it (create, move, collapse across a reload, rename,
// dissolve), scans its folder, and takes and releases an offline mirror. A
// drop while the edit dialog is open is ignored. The top bar is shot at
// 1440 × 900 and 1080 × 700 in each language, and at 1080 it fits the window.
//   node cases_e2e.mjs <path to kestrelmound> [screenshot folder]
import { mkdirSync, writeFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, freshHome, invoke, keepEventSources, answerOpenDialog } from "../test_support/serve_host.mjs";

const root = repoRoot;

const exe = process.argv[2];
const shots = process.argv[3] ?? null;
if (!exe) {
  console.error("usage: node cases_e2e.mjs <kestrelmound> [screenshot folder]");
  process.exit(2);
}

const { work, home } = freshHome("km-cases-e2e-");
const serve = startServe(exe, { HOME: home });
const { check, session } = checks();

// The project folder: its last component carries the product suffix in
// another letter case, and it holds two files to list for review.
const project = join(work, "Acme_KESTRELMOUND");
mkdirSync(project, { recursive: true });
writeFileSync(join(project, "借款合同.txt"), "借款合同\n出借人：张三\n借款人：李四\n金额：50000 元\n");
writeFileSync(join(project, "收条.md"), "# 收条\n\n今收到张三借款 50000 元。\n");

const theCase = async (page) => (await invoke(page, "list_cases")).ok[0];
const text = (page, sel) => page.locator(sel).innerText();

await session(serve, async (browser, url) => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // Drops arrive on the event stream: keep the page's EventSource so a drop can be played onto it.
  await keepEventSources(context);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  let pickAnswer = project;
  const dialogCalls = await answerOpenDialog(page, () => pickAnswer);

  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  await check("a new user sees the empty switcher", async () => {
    assert.equal(await text(page, "#km-case-pill"), "选择或新增案件…");
    await page.click("#km-case-pill");
    assert.equal(await text(page, "#km-case-list-empty"), "暂无案件，点击下方「新建案件」开始");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-case-dropdown", { state: "detached" });
  });

  await check("a blank name is refused in the dialog and nothing is created", async () => {
    await page.click("#km-case-new");
    await page.waitForSelector("#km-new-case-dialog");
    assert.equal(await text(page, "#km-new-case-dialog h2"), "新建案件卷宗库");
    await page.click("#km-case-submit");
    assert.equal(await text(page, "#km-case-name-problem"), "请先填写案件名称");
    assert.deepEqual((await invoke(page, "list_cases")).ok, []);
  });

  await check("choosing the project folder fills the name; creating opens the review of its files", async () => {
    await page.click("#km-case-folder-pick");
    await page.waitForSelector("#km-case-folder-path");
    assert.equal(dialogCalls.at(-1).directory, true);
    assert.equal(dialogCalls.at(-1).title, "选择案件项目文件夹（案卷或材料存放目录）");
    assert.equal(await page.inputValue("#km-case-name"), "Acme");
    assert.equal(await text(page, "#km-case-folder-path"), project);
    await page.click("#km-case-area-civil");
    await page.click("#km-case-submit");
    await page.waitForSelector("#km-new-case-dialog", { state: "detached", timeout: 15000 });
    await page.waitForSelector("#km-import-dialog", { timeout: 15000 });
    assert.equal(await text(page, "#km-import-dialog h2"), "新建案件 · 预备转录文件确认清单");
    await page.waitForFunction(() => document.querySelectorAll("#km-import-list [data-item-id]").length === 2, null, { timeout: 60000 });
    const c = await theCase(page);
    assert.deepEqual([c.name, c.source_dir, c.practice_area], ["Acme", project, "civil"]);
    await page.click("#km-import-close");
    await page.waitForSelector("#km-import-dialog", { state: "detached" });
  });

  await check("the switcher shows the new case", async () => {
    assert.equal(await text(page, "#km-case-pill-name"), "Acme");
    assert.match(await page.locator("#km-case-pill-label").getAttribute("title"), new RegExp(`^Acme · ${project.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`));
    await page.click("#km-case-pill");
    const rows = await page.$$eval("#km-case-list [data-case-id]", (rs) => rs.map((r) => r.textContent));
    assert.equal(rows.length, 1);
    assert.match(rows[0], /^Acme民事0 份文书 · 0 页$/);
    await page.keyboard.press("Escape");
  });

  await check("a drop while the edit dialog is open is ignored", async () => {
    const staged = [];
    page.on("request", (r) => r.url().includes("/__km/invoke/stage_dropped_files_to_case") && staged.push(r.url()));
    const play = (types, paths) =>
      page.evaluate(([ts, ps]) => {
        const b = document.querySelector("#km-import-drop").getBoundingClientRect();
        const position = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
        for (const type of ts) {
          const data = JSON.stringify({ type, paths: type === "drop" ? ps : [], position });
          for (const s of window.__kmSources) s.dispatchEvent(new MessageEvent("__km.drag-drop", { data }));
        }
      }, [types, paths]);
    await page.click("#km-case-pill");
    await page.click("#km-case-edit");
    await page.waitForSelector("#km-edit-case-dialog");
    const before = dialogCalls.length;
    await play(["enter", "over", "drop"], [join(project, "收条.md")]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-edit-case-dialog", { state: "detached" });
    // The same events without the dialog reach the drop button: the stream was live all along.
    await play(["enter", "over"], []);
    await page.waitForSelector("#km-import-drop[data-dragging='1']");
    await play(["leave"], []);
    await page.waitForSelector("#km-import-drop[data-dragging='0']");
    assert.deepEqual(staged, []);
    assert.equal(dialogCalls.length, before, "no folder picker");
    assert.equal(await page.locator("#km-import-dialog").count(), 0);
    await page.click("#km-case-pill");
    await page.click("#km-case-edit");
    await page.waitForSelector("#km-edit-case-dialog");
  });

  await check("editing the practice area, stage and security level is stored", async () => {
    await page.click("#km-case-area-criminal");
    await page.click("#km-case-stage-second_instance");
    await page.click("#km-case-role-crim_appellant_defender");
    await page.selectOption("#km-case-level", "local_only");
    await page.click("#km-case-submit");
    await page.waitForSelector("#km-edit-case-dialog", { state: "detached", timeout: 15000 });
    const c = await theCase(page);
    assert.deepEqual(
      [c.practice_area, c.trial_stage, c.trial_stage_source, c.client_party_role, c.client_side, c.security_level, c.source_dir],
      ["criminal", "second_instance", "manual", "crim_appellant_defender", "defender", "local_only", project],
    );
    await page.waitForFunction(() => document.querySelector("#km-case-pill-stage")?.textContent === "二审 · 上诉辩方");
  });

  await check("groups: create, move the case in, collapse across a reload, rename on leaving the field, dissolve", async () => {
    await page.click("#km-case-pill");
    await page.click("#km-group-new");
    assert.equal(await page.locator("#km-group-add").isDisabled(), true);
    await page.fill("#km-group-name", "  常年顾问 ");
    await page.click("#km-group-add");
    await page.waitForSelector('[data-section="常年顾问"]');
    await page.waitForSelector("#km-group-name", { state: "detached" }); // the form closes
    await page.selectOption('[data-move-case]', { label: "常年顾问" });
    await page.waitForFunction(() => document.querySelector('[data-section="常年顾问"] [data-case-id]') !== null);
    assert.equal((await theCase(page)).group_name, "常年顾问");
    assert.equal(await text(page, "#km-case-pill-group"), "常年顾问");
    await page.click('[data-toggle-section="常年顾问"]');
    assert.equal(await page.locator('[data-section="常年顾问"] [data-case-id]').count(), 0);
    await page.reload();
    await page.waitForSelector("#km-case-pill-name");
    await page.click("#km-case-pill");
    await page.waitForSelector('[data-section="常年顾问"]');
    assert.equal(await page.locator('[data-section="常年顾问"] [data-case-id]').count(), 0, "still collapsed");
    await page.fill("#km-case-filter", "acme");
    assert.equal(await page.locator('[data-section="常年顾问"] [data-case-id]').count(), 1, "a filter opens it");
    await page.fill("#km-case-filter", "");
    await page.click('[data-toggle-section="常年顾问"]');
    await page.hover('[data-section="常年顾问"]');
    await page.click('[data-rename="常年顾问"]');
    await page.fill('[data-rename-group="常年顾问"]', "涉外知产");
    await page.click("#km-case-filter"); // leaving the field renames
    await page.waitForSelector('[data-section="涉外知产"] [data-case-id]');
    assert.equal((await theCase(page)).group_name, "涉外知产");
    assert.deepEqual((await invoke(page, "list_case_groups")).ok, ["涉外知产"]);
    await page.hover('[data-section="涉外知产"]');
    await page.click('[data-dissolve="涉外知产"]');
    await page.waitForFunction(() => document.querySelector('[data-section="涉外知产"]') === null && document.querySelectorAll("#km-case-list [data-case-id]").length === 1);
    assert.equal((await theCase(page)).group_name, "");
    await page.keyboard.press("Escape");
  });

  await check("below 1280 px a failed action still shows, as an icon whose tooltip is the text, and is announced", async () => {
    await page.setViewportSize({ width: 1080, height: 700 });
    const why = "新建分组失败：分组名称已存在";
    await page.route("**/__km/invoke/create_case_group", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "分组名称已存在" }) }));
    try {
      await page.click("#km-case-pill");
      await page.click("#km-group-new");
      await page.fill("#km-group-name", "常年顾问");
      await page.click("#km-group-add");
      await page.waitForSelector("#km-top-toast[data-kind='err']");
      assert.equal(await page.locator("#km-top-toast").getAttribute("title"), why);
      assert.equal(await page.locator("#km-top-toast [data-compact]").isVisible(), true, "the compact icon shows");
      // Assistive technology still finds the alert with its whole text.
      assert.equal(await page.getByRole("alert").filter({ hasText: why }).count(), 1);
      assert.deepEqual((await invoke(page, "list_case_groups")).ok, []);
      await page.keyboard.press("Escape");
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await page.locator("#km-top-bar").screenshot({ path: join(shots, "topbar-failure-1080.png") });
      }
    } finally {
      await page.unroute("**/__km/invoke/create_case_group");
      await page.setViewportSize({ width: 1440, height: 900 });
    }
  });

  await check("scanning the bound folder lists its files for review", async () => {
    await page.click("#km-import-scan");
    await page.waitForSelector("#km-import-dialog", { timeout: 60000 });
    assert.equal(await text(page, "#km-import-dialog h2"), "增量扫描 · 预备转录文件确认清单");
    await page.waitForFunction(() => document.querySelector("#km-top-toast")?.textContent === "发现 2 份待确认材料，请在弹窗中筛选确认后开始转录");
    await page.click("#km-import-close");
    await page.waitForSelector("#km-import-dialog", { state: "detached" });
  });

  await check("an offline mirror is made, shown ready, and released", async () => {
    await page.click("#km-case-pill");
    await page.click("#km-case-edit");
    await page.waitForSelector("#km-mirror-box");
    assert.equal(await text(page, "#km-mirror-primary"), "主目录在线");
    await page.click("#km-mirror-create");
    await page.waitForSelector("#km-mirror-ready, #km-case-error", { timeout: 30000 });
    assert.equal(await page.locator("#km-case-error").count(), 0, await page.locator("#km-case-error").innerText().catch(() => ""));
    assert.match(await text(page, "#km-mirror-message"), /^✓ 外出离线镜像已就绪（新增\/更新 2 份，共 2 份 · [\d.]+ [KM]?B）。/);
    assert.match(await text(page, "#km-mirror-ready-text"), /^🟢 本机离线镜像就绪（2 份 · [\d.]+ [KM]?B）$/);
    const mirrored = (await theCase(page)).local_mirror_dir;
    assert.ok(mirrored && existsSync(join(mirrored, "收条.md")), `mirror at ${mirrored}`);
    await page.click("#km-mirror-release");
    await page.waitForSelector("#km-mirror-create", { timeout: 30000 });
    assert.equal(await text(page, "#km-mirror-message"), "已安全释放本机离线镜像空间（主目录原文件保持完好）。");
    assert.equal((await theCase(page)).local_mirror_dir, null);
    assert.ok(existsSync(join(project, "收条.md")), "the project folder keeps its files");
    await page.click("#km-case-cancel");
    await page.waitForSelector("#km-edit-case-dialog", { state: "detached" });
  });

  await check("the top bar fits at 1440 × 900 and 1080 × 700 in every language, with no Chinese left in English", async () => {
    for (const lang of ["zh", "en", "ja"]) {
      await page.evaluate((l) => localStorage.setItem("km_ui_lang_v1", l), lang);
      for (const [w, h] of [[1440, 900], [1080, 700]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.reload();
        await page.waitForSelector("#km-case-pill-name");
        const fit = await page.evaluate(() => {
          const bar = document.querySelector("#km-top-bar");
          return { page: document.documentElement.scrollWidth <= window.innerWidth, bar: bar.scrollWidth <= bar.clientWidth + 1 };
        });
        assert.deepEqual(fit, { page: true, bar: true }, `${lang} at ${w}`);
        if (lang === "en") {
          const han = await page.evaluate(() => {
            const bar = document.querySelector("#km-top-bar");
            const user = new Set([...bar.querySelectorAll("[data-user-text]")].map((e) => e.textContent));
            const texts = [...bar.querySelectorAll("*")].flatMap((e) => [e.getAttribute("title"), e.getAttribute("aria-label"), ...[...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent)]);
            return texts.filter((t) => t && /[\u4e00-\u9fff]/.test(t) && !user.has(t) && !t.startsWith("Acme"));
          });
          assert.deepEqual(han, []);
        }
        if (shots) {
          mkdirSync(shots, { recursive: true });
          await page.locator("#km-top-bar").screenshot({ path: join(shots, `topbar-${lang}-${w}.png`) });
          if (lang === "en" && w === 1440) {
            await page.click("#km-case-pill");
            await page.screenshot({ path: join(shots, `switcher-${lang}-${w}.png`) });
            await page.keyboard.press("Escape");
            await page.click("#km-case-new");
            await page.screenshot({ path: join(shots, `new-case-${lang}-${w}.png`) });
            await page.keyboard.press("Escape");
            await page.click("#km-case-pill");
            await page.click("#km-case-edit");
            await page.waitForSelector("#km-mirror-box");
            await page.screenshot({ path: join(shots, `edit-case-${lang}-${w}.png`) });
            await page.keyboard.press("Escape");
          }
        }
      }
    }
    await page.evaluate(() => localStorage.setItem("km_ui_lang_v1", "zh"));
  });

  await check("deleting asks first and removes the case's records only", async () => {
    await page.reload();
    await page.waitForSelector("#km-case-pill-name");
    await page.click("#km-case-pill");
    await page.click("#km-case-edit");
    await page.click("#km-case-delete");
    assert.equal(
      await text(page, "#km-case-delete-box p"),
      "确定删除案件「Acme」及其下 0 份文书 / 0 页索引吗？（仅清理本地 SQLite 记录，磁盘上的原始 PDF 文件不会被删除）",
    );
    await page.click("#km-case-delete-confirm");
    await page.waitForSelector("#km-edit-case-dialog", { state: "detached", timeout: 15000 });
    assert.deepEqual((await invoke(page, "list_cases")).ok, []);
    assert.equal(await text(page, "#km-case-pill"), "选择或新增案件…");
    assert.ok(existsSync(join(project, "借款合同.txt")));
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
