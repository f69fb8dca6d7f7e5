// End-to-end: a new user's whole first session through `kestrelmound --serve`
// in Debian's Chromium, with no dialog request answered by the test: every
// folder, file and save dialog is the page's own panel, clicked as a user
// would. A case is made by picking its folder in the in-page browser (the
// home folder itself refused there), two files are added with the file
// chooser, the offline import is started after the one-click switch to
// LOCAL_ONLY, a report is exported through the in-page save dialog (with
// overwrite confirmation), a document deletion is confirmed, and a dialog
// the page stops keeping alive answers "cancelled". Each dialog is shot at
// 1440 × 900 and 1080 × 700 in zh, en and ja (into $KM_SHOTS when set).
//   node first_session_e2e.mjs <path to kestrelmound>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { checks, freshHome, invoke, programArgument, repoRoot, startServe } from "../test_support/serve_host.mjs";

const exe = programArgument("node first_session_e2e.mjs <kestrelmound>");
const { work, home } = freshHome("km-first-session-");
const shots = process.env.KM_SHOTS || join(work, "shots");
mkdirSync(shots, { recursive: true });

// The user's own folders: a folder for cases under home (the case's own
// folder is made in the panel) and two received files elsewhere in it.
const project = join(home, "案件", "张三诉李四借款");
const received = join(home, "收到的材料");
mkdirSync(join(home, "案件"), { recursive: true });
mkdirSync(received, { recursive: true });
mkdirSync(join(home, ".config"), { recursive: true });
const python = join(repoRoot, "resources", "runtime", ".venv", "bin", "python");
execFileSync(existsSync(python) ? python : "/usr/bin/python3", ["-c", `
import sys, fitz, docx
d = fitz.open()
p = d.new_page(width=595, height=842)
p.insert_text((72, 90), "Loan agreement between Zhang San and Li Si", fontname="helv", fontsize=14)
p.insert_text((72, 120), "Amount: 50000 yuan, repaid by 2024-03-05.", fontname="helv", fontsize=12)
d.save(sys.argv[1])
w = docx.Document()
w.add_paragraph("Receipt: Li Si received 50000 yuan from Zhang San.")
w.save(sys.argv[2])
`, join(received, "借款合同.pdf"), join(received, "收条.docx")]);
writeFileSync(join(received, "备忘.txt"), "not a kind the chooser was asked for? it is: txt is listed\n");

const serve = startServe(exe, { HOME: home });
const { check, stop, session } = checks();

const text = (page, sel) => page.locator(sel).innerText();
// Clicks an entry of the open browser panel by its name.
const entry = (page, name) => page.locator(`#km-file-browser-list [data-entry="${name}"]`);
// Waits for the browser panel's path to read `folder`; fails naming what it read.
async function pathShown(page, folder) {
  try {
    await page.waitForFunction((f) => document.querySelector("#km-file-browser-path")?.value === f, folder, { timeout: 10000 });
  } catch {
    assert.equal(await page.inputValue("#km-file-browser-path"), folder);
  }
}
async function openIn(page, folder) {
  await page.fill("#km-file-browser-path", folder);
  await page.press("#km-file-browser-path", "Enter");
  await page.waitForFunction((f) => document.querySelector("#km-file-browser-path")?.value === f, folder, { timeout: 10000 });
}

await session(serve, async (browser, url) => {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // Only watched, never answered: the test must not stand in for the user's dialogs.
  const dialogRequests = [];
  page.on("request", (r) => r.url().includes("/__km/invoke/__km.dialog.") && dialogRequests.push(decodeURIComponent(r.url().split("/__km/invoke/")[1])));
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  await check("the new case's folder is picked in the in-page browser, which starts at home and refuses home itself", async () => {
    await page.click("#km-case-new");
    await page.waitForSelector("#km-new-case-dialog");
    await page.click("#km-case-folder-pick");
    await page.waitForSelector("#km-file-browser");
    // The panel opens before its first listing arrives: its path is shown
    // with that listing.
    await pathShown(page, home);
    assert.equal(await text(page, "#km-file-browser h2"), "选择案件项目文件夹（案卷或材料存放目录）");
    // Hidden entries are off until asked for.
    assert.equal(await entry(page, ".config").count(), 0);
    await page.check("#km-file-browser-hidden");
    await entry(page, ".config").waitFor();
    await page.uncheck("#km-file-browser-hidden");
    // The home folder is one the case-folder rules refuse: choosing it says why and answers nothing.
    assert.match(await text(page, "#km-file-browser-folder-refusal"), /请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹/);
    await page.click("#km-file-browser-choose");
    assert.match(await text(page, "#km-file-browser-error"), /请勿直接将整个/);
    assert.equal(await page.locator("#km-file-browser-folder-refusal").count(), 0, "said once");
    await page.screenshot({ path: join(shots, "folder-refused-zh-1440.png") });
    // Typed-path completion: "/…/案" completes to the case folder's parent.
    await page.fill("#km-file-browser-path", join(home, "案"));
    await page.waitForSelector("#km-file-browser-completions");
    await page.press("#km-file-browser-path", "Tab");
    assert.equal(await page.inputValue("#km-file-browser-path"), join(home, "案件") + "/");
    await page.press("#km-file-browser-path", "Enter");
    await page.waitForFunction((f) => document.querySelector("#km-file-browser-path")?.value === f, join(home, "案件"), { timeout: 10000 });
    // No desktop to make the case's folder in: the panel makes it. A name with
    // a slash is refused and makes nothing; the good one is made and selected.
    await page.click("#km-file-browser-new-folder");
    await page.fill("#km-file-browser-new-name", "张三/李四");
    await page.click("#km-file-browser-new-make");
    assert.match(await text(page, "#km-file-browser-error"), /文件夹名称不能包含「\/」/);
    assert.equal(existsSync(join(home, "案件", "张三")), false);
    await page.fill("#km-file-browser-new-name", "张三诉李四借款");
    await page.screenshot({ path: join(shots, "new-folder-zh-1440.png") });
    await page.press("#km-file-browser-new-name", "Enter");
    await page.waitForSelector('#km-file-browser-list [data-entry="张三诉李四借款"][aria-selected="true"]', { timeout: 10000 });
    assert.equal(statSync(project).isDirectory(), true);
    assert.equal(await page.locator("#km-file-browser-new-row").count(), 0);
    assert.equal(await text(page, "#km-file-browser-choose"), "选择所选文件夹");
    await page.screenshot({ path: join(shots, "new-folder-made-zh-1440.png") });
    await page.click("#km-file-browser-choose");
    await page.waitForSelector("#km-file-browser", { state: "detached" });
    assert.equal(await text(page, "#km-case-folder-path"), project);
    assert.equal(await page.inputValue("#km-case-name"), "张三诉李四借款");
  });

  await check("the new case keeps the hosted level, and the review names both ways out offline", async () => {
    assert.equal(await page.inputValue("#km-case-level"), "saas");
    await page.click("#km-case-area-civil");
    await page.click("#km-case-submit");
    await page.waitForSelector("#km-import-dialog", { timeout: 15000 });
    await page.waitForSelector("#km-import-readiness", { timeout: 15000 });
    const warning = await text(page, "#km-import-readiness");
    assert.match(warning, /登录账号/);
    assert.match(warning, /改为本机离线处理 \(LOCAL_ONLY\)/);
    assert.equal(await page.locator("#km-import-chip").count(), 0, "no progress pill before anything runs");
  });

  await check("two files are added with the in-page file chooser, several at once, through the kinds filter", async () => {
    await page.click("#km-import-add-files");
    await page.waitForSelector("#km-file-browser");
    assert.match(await page.locator("#km-file-browser-filter option").first().innerText(), /全部支持证据与压缩包/);
    await openIn(page, received);
    await entry(page, "借款合同.pdf").click();
    await entry(page, "收条.docx").click();
    assert.equal(await text(page, "#km-file-browser-choose"), "打开 (2)");
    await page.screenshot({ path: join(shots, "files-zh-1440.png") });
    await page.click("#km-file-browser-choose");
    await page.waitForSelector("#km-file-browser", { state: "detached" });
    await page.waitForFunction(() => document.querySelectorAll("#km-import-list [data-item-id]").length === 2, null, { timeout: 30000 });
    const names = await page.$$eval("#km-import-list [data-item-id]", (rows) => rows.map((r) => r.dataset.fileName).sort());
    assert.deepEqual(names, ["借款合同.pdf", "收条.docx"]);
  });

  await check("one click switches the case to LOCAL_ONLY, keeps the files, and the offline import ends 2/2", async () => {
    await page.click("#km-import-local-only");
    await page.waitForSelector("#km-import-readiness", { state: "detached", timeout: 15000 });
    const cases = (await invoke(page, "list_cases")).ok;
    assert.equal(cases[0].security_level, "local_only");
    assert.equal(await page.locator("#km-import-list [data-item-id]").count(), 2, "the files stay listed");
    await page.click("#km-import-start");
    await page.waitForSelector("#km-import-chip", { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector("#km-import-progress-text")?.textContent === "转录进度：2/2 份已完成", null, { timeout: 180000 });
    await page.waitForSelector("#km-import-stop", { state: "detached", timeout: 60000 });
    await page.waitForSelector("#km-import-chip", { state: "detached", timeout: 15000 });
    await page.click("#km-import-close");
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2, null, { timeout: 15000 });
  });

  await check("a report is exported through the in-page save dialog, with overwrite confirmation", async () => {
    const out = join(home, "导出");
    mkdirSync(out);
    // A folder the lawyer has filled before: 250 earlier files sort ahead of
    // the report, so the report lies past the panel's first page of entries.
    const earlier = Array.from({ length: 250 }, (_, i) => `a${String(i).padStart(3, "0")}.docx`);
    for (const name of earlier) writeFileSync(join(out, name), "earlier");
    for (let round = 0; round < 2; round++) {
      await page.click("#km-export");
      await page.waitForSelector("#km-export-dialog");
      await page.click("#km-export-run");
      await page.waitForSelector("#km-file-browser");
      const proposed = await page.inputValue("#km-file-browser-name");
      assert.match(proposed, /张三诉李四借款.*\d{8}\.docx$/, proposed);
      await openIn(page, out);
      if (round === 0) await page.screenshot({ path: join(shots, "save-zh-1440.png") });
      await page.click("#km-file-browser-choose");
      if (round === 1) {
        // The same name again: the panel asks before replacing, though the
        // file is not among the entries it has shown.
        await page.waitForSelector("#km-file-browser-overwrite");
        assert.match(await text(page, "#km-file-browser-overwrite"), /已存在，要替换它吗/);
        await page.screenshot({ path: join(shots, "save-overwrite-zh-1440.png") });
        await page.click("#km-file-browser-replace");
      }
      await page.waitForSelector("#km-file-browser", { state: "detached" });
      await page.waitForSelector("#km-export-result", { timeout: 120000 });
      const written = await text(page, "#km-export-result-path");
      assert.equal(written, join(out, proposed));
      assert.ok(statSync(written).size > 1000, "a real Word file");
      await page.click("#km-export-close");
      await page.waitForSelector("#km-export-dialog", { state: "detached" });
    }
    assert.deepEqual(readdirSync(out).length, earlier.length + 1);
  });

  await check("a document deletion is confirmed in the page and the dossier keeps the other", async () => {
    const first = page.locator("#km-sidebar [data-doc-id]").first();
    await first.hover();
    await first.locator("[data-action='remove']").click();
    await page.waitForSelector("#km-doc-remove");
    assert.match(await text(page, "#km-doc-remove"), /确定从本地证据库删除/);
    await page.screenshot({ path: join(shots, "delete-confirm-zh-1440.png") });
    await page.click("#km-doc-remove-confirm");
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 1, null, { timeout: 15000 });
  });

  await check("a confirm box of the host shows the page's own buttons and answers the choice", async () => {
    const answer = page.evaluate(() => window.__km_host__.invoke("__km.dialog.confirm", { message: "确定删除这份材料吗？" }));
    // A check that fails before awaiting it must not leave its rejection
    // unhandled: that ends this script without stopping the program.
    answer.catch(() => {});
    await page.waitForSelector("#km-page-dialog");
    assert.equal(await text(page, "#km-page-dialog p"), "确定删除这份材料吗？");
    await page.click("#km-page-dialog-ok");
    assert.equal(await answer, true);
  });

  await check("the first 生成标准夹 records its folder as the case's filing folder; 同步标准夹 then asks nothing, also after a reload", async () => {
    await page.click("#km-rail [data-view='organize']");
    await page.waitForFunction(() => document.querySelector("#km-organize-export")?.textContent === "生成标准夹" && !document.querySelector("#km-organize-export").disabled, null, { timeout: 60000 });
    await page.click("#km-organize-export");
    await page.waitForSelector("#km-file-browser");
    await pathShown(page, project);  // starts in the case's project folder
    await page.click("#km-file-browser-new-folder");
    await page.fill("#km-file-browser-new-name", "归档");
    await page.click("#km-file-browser-new-make");
    await page.waitForSelector('#km-file-browser-list [data-entry="归档"][aria-selected="true"]', { timeout: 10000 });
    await page.click("#km-file-browser-choose");
    await page.waitForSelector("#km-file-browser", { state: "detached" });
    await page.waitForSelector("#km-organize-export-result[data-status='ok']", { timeout: 120000 });
    const target = join(project, "归档", "张三诉李四借款_kESTRELmOUND");
    assert.ok(readdirSync(target).length > 0, "the numbered folders are written");
    await page.waitForFunction(() => document.querySelector("#km-organize-export")?.textContent === "同步标准夹", null, { timeout: 15000 });
    assert.equal((await invoke(page, "list_cases")).ok[0].filing_dir, target);
    for (let round = 0; round < 2; round++) {
      if (round === 1) {
        await page.reload();
        await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
        await page.click("#km-rail [data-view='organize']");
      }
      await page.waitForFunction(() => document.querySelector("#km-organize-export")?.textContent === "同步标准夹" && !document.querySelector("#km-organize-export").disabled, null, { timeout: 60000 });
      const asked = dialogRequests.length;
      await page.click("#km-organize-export");
      await page.waitForSelector("#km-organize-export-result", { timeout: 120000 });
      assert.equal(await page.locator("#km-file-browser").count(), 0, "no folder is asked for");
      assert.equal(dialogRequests.length, asked);
      assert.equal(await text(page, "#km-organize-export-target"), target);
    }
    await page.screenshot({ path: join(shots, "filing-synced-zh-1440.png") });
    // The filing folder lies inside the project folder: the scan of both
    // offers nothing that the export wrote.
    const cases = (await invoke(page, "list_cases")).ok;
    const scan = await invoke(page, "scan_incremental_case_folder", { caseId: cases[0].id, targetDir: null });
    assert.ok(scan.ok, scan.err);
    assert.equal(scan.ok.filing_dir, target, JSON.stringify(scan.ok).slice(0, 400));
    assert.deepEqual(scan.ok.candidates.map((c) => c.path), []);
    await page.click("#km-rail [data-view='reader']");
  });

  await check("every dialog is shot at both sizes in the three languages", async () => {
    const triggers = {
      folder: () => ({ command: "__km.dialog.open", args: { directory: true, purpose: "case_folder", defaultPath: join(home, "案件") } }),
      files: () => ({ command: "__km.dialog.open", args: { multiple: true, defaultPath: received, filters: [{ name: "PDF / Word", extensions: ["pdf", "docx"] }] } }),
      save: () => ({ command: "__km.dialog.save", args: { defaultPath: join(home, "导出", "张三诉李四借款_报告_20261217.docx"), filters: [{ name: "Word (.docx)", extensions: ["docx"] }] } }),
      confirm: () => ({ command: "__km.dialog.confirm", args: { message: "确定删除？ / Delete? / 削除しますか？" } }),
    };
    for (const lang of ["zh", "en", "ja"]) {
      await page.evaluate((l) => localStorage.setItem("km_ui_lang_v1", l), lang);
      await invoke(page, "update_settings", { payload: { ui_lang: lang } });
      await page.reload();
      await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
      for (const [w, h] of [[1440, 900], [1080, 700]]) {
        await page.setViewportSize({ width: w, height: h });
        // The top bar holds all its buttons: none cut at the right edge, the case pill clear of "new".
        await page.waitForTimeout(200);
        const bar = await page.evaluate(() => {
          const r = (sel) => document.querySelector(sel)?.getBoundingClientRect();
          const top = document.querySelector("#km-top-bar");
          const buttons = [...top.querySelectorAll("button")].map((b) => b.getBoundingClientRect().right);
          return { right: r("#km-top-bar").right, last: Math.max(...buttons), pill: r("#km-case-pill")?.right, add: r("#km-case-new")?.left, overflow: top.scrollWidth - top.clientWidth };
        });
        assert.ok(bar.last <= bar.right + 1 && bar.overflow <= 1, `${lang} ${w}: top bar fits ${JSON.stringify(bar)}`);
        if (bar.add !== undefined) assert.ok(bar.pill <= bar.add, `${lang} ${w}: case pill clear of new ${JSON.stringify(bar)}`);
        await page.screenshot({ path: join(shots, `topbar-${lang}-${w}.png`), clip: { x: 0, y: 0, width: w, height: 48 } });
        for (const [name, make] of Object.entries(triggers)) {
          const { command, args } = make();
          const pending = page.evaluate(([c, a]) => window.__km_host__.invoke(c, a), [command, args]);
          const sel = name === "confirm" ? "#km-page-dialog" : "#km-file-browser";
          await page.waitForSelector(sel);
          if (sel === "#km-file-browser") await page.waitForSelector("#km-file-browser-list [data-entry]");
          await page.screenshot({ path: join(shots, `${name}-${lang}-${w}.png`) });
          const box = await page.locator(sel).boundingBox();
          assert.ok(box.height <= h && box.width <= w, `${name} ${lang} ${w}: fits the window`);
          await page.click(name === "confirm" ? "#km-page-dialog-cancel" : "#km-file-browser-cancel");
          const got = await pending;
          assert.ok(got === null || got === false, `${name}: cancel answers cancelled, not ${JSON.stringify(got)}`);
        }
      }
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await check("in Japanese at 1440 × 900 a long case name and group still leave every top-bar button whole", async () => {
    const c = (await invoke(page, "list_cases")).ok[0];
    const renamed = await invoke(page, "update_case", {
      caseId: c.id, name: "上海某某科技有限公司诉北京某某贸易有限公司买卖合同纠纷案二审", caseNumber: null, securityLevel: c.security_level,
      practiceArea: c.practice_area, clientSide: c.client_side, filingProfile: null, sourceDir: c.source_dir ?? "", groupName: "商事组",
      trialStage: null, trialStageSource: null, clientPartyRole: null,
    });
    assert.ok(renamed.ok, JSON.stringify(renamed));
    await page.evaluate(() => localStorage.setItem("km_ui_lang_v1", "ja"));
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    await page.waitForTimeout(300);
    const geometry = await page.evaluate(() => {
      const top = document.querySelector("#km-top-bar");
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      return { right: r("#km-top-bar").right, last: Math.max(...[...top.querySelectorAll("button")].map((b) => b.getBoundingClientRect().right)), pill: r("#km-case-pill").right, court: r("#km-court-button").right };
    });
    await page.screenshot({ path: join(shots, "topbar-ja-1440-long-name.png"), clip: { x: 0, y: 0, width: 1440, height: 48 } });
    assert.ok(geometry.last <= geometry.right + 1 && geometry.court <= geometry.right + 1, JSON.stringify(geometry));
    const add = await page.locator("#km-case-new").boundingBox();
    assert.ok(geometry.pill <= add.x, `the case pill ends before "新規": ${JSON.stringify(geometry)} ${JSON.stringify(add)}`);
    assert.match(await page.locator("#km-top-bar").innerText(), /法廷モード/);
  });

  await check("a dialog the page closes answers cancelled within a bounded time", async () => {
    const other = await browser.newPage();
    await other.goto(url);
    await other.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    // A command waiting for a folder, as a page's would; both pages show the panel.
    const u = new URL(url);
    const t0 = Date.now();
    const answered = fetch(`${u.origin}/__km/invoke/__km.dialog.open`, {
      method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${u.searchParams.get("token")}` }, body: JSON.stringify({ directory: true }),
    }).then((r) => r.json());
    await page.waitForSelector("#km-file-browser");
    await other.waitForSelector("#km-file-browser");
    // The first page is closed and the second reloaded: nobody keeps the dialog alive.
    await page.close();
    await other.reload();
    await other.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    assert.equal(await other.locator("#km-file-browser").count(), 0, "a reloaded page does not show a dialog it never received");
    assert.deepEqual(await answered, { ok: null });
    const took = Date.now() - t0;
    assert.ok(took < 20000, `answered within ${took} ms`);
    console.log(`# a dialog nobody keeps alive answered "cancelled" after ${took} ms`);
  });

  await check("no dialog request was answered by the test and the page raised no error", async () => {
    assert.ok(dialogRequests.includes("__km.dialog.open"), JSON.stringify(dialogRequests));
    assert.ok(dialogRequests.includes("__km.dialog.save"), JSON.stringify(dialogRequests));
    assert.deepEqual(pageErrors, []);
  });
});
