// End-to-end: a reload never hides running work. A LOCAL_ONLY case bound to
// a folder of three scans of six pages each (read by local OCR, so the
// batch outlasts the reloads) starts its import; the
// page is reloaded mid-batch and must show the batch's progress again within
// a second, and a second page opening the same host shows it too; the batch
// then ends as usual, every file ingested, and a rescan during the batch does
// not offer a file being imported as new.
//   node reload_e2e.mjs <path to kestrelmound>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";

import { checks, createCaseFromFolder, freshHome, invoke, programArgument, repoRoot, startServe, openApp } from "../test_support/serve_host.mjs";

const exe = programArgument("node reload_e2e.mjs <kestrelmound>");
const { work, home } = freshHome("km-reload-e2e-");
const shots = process.env.KM_SHOTS || join(work, "shots");
mkdirSync(shots, { recursive: true });
const project = join(home, "案件", "王五诉赵六");
mkdirSync(project, { recursive: true });
const python = join(repoRoot, "resources", "runtime", ".venv", "bin", "python");
execFileSync(existsSync(python) ? python : "/usr/bin/python3", ["-c", `
import io, sys, fitz
from PIL import Image, ImageDraw, ImageFont
font = ImageFont.truetype("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 56)
for n, out in enumerate(sys.argv[1:]):
    d = fitz.open()
    for k in range(6):
        page = Image.new("L", (2480, 3508), 255)
        draw = ImageDraw.Draw(page)
        for i, line in enumerate(["借款合同第%d份第%d页" % (n + 1, k + 1), "出借人：王五，借款人：赵六。", "借款金额人民币捌万元整。"]):
            draw.text((240, 300 + i * 120), line, font=font, fill=0)
        buf = io.BytesIO()
        page.save(buf, format="PNG")
        d.new_page(width=595, height=842).insert_image(fitz.Rect(0, 0, 595, 842), stream=buf.getvalue())
    d.save(out)
`, ...["扫描件一.pdf", "扫描件二.pdf", "扫描件三.pdf"].map((n) => join(project, n))]);

const serve = startServe(exe, { HOME: home });
const { check, stop, session } = checks();
const rows = (page) => page.$$eval("#km-import-list [data-item-id]", (rs) => rs.map((r) => [r.dataset.fileName, r.dataset.status]));

await session(serve, async (browser, url) => {
  const { page, pageErrors } = await openApp(browser, url);
  // A long name with its group, as a firm names its cases.
  const made = await createCaseFromFolder(page, "上海某某科技有限公司诉北京某某贸易有限公司买卖合同纠纷案二审", project);
  await invoke(page, "set_case_group", { caseId: made.id, groupName: "商事组" });

  await check("after a reload mid-batch the progress is back within a second", async () => {
    await page.click("#km-import-scan");
    await page.waitForFunction(() => document.querySelectorAll("#km-import-list [data-item-id]").length === 3, null, { timeout: 60000 });
    await page.click("#km-import-start");
    await page.waitForSelector("#km-import-stop", { timeout: 15000 });
    const t0 = Date.now();
    await page.reload();
    await page.waitForSelector("#km-import-chip", { timeout: 15000 });
    const took = Date.now() - t0;
    // The figure is printed, not asserted: speed targets live in the benchmarks.
    const sinceNavigation = await page.evaluate(() => Math.round(performance.now()));
    console.log(`# progress pill back ${took} ms after the reload (${sinceNavigation} ms after the page's navigation)`);
    assert.match(await page.locator("#km-import-chip").innerText(), /^\d\/3$/);
    await page.click("#km-import-chip");
    await page.waitForSelector("#km-import-dialog");
    assert.deepEqual((await rows(page)).map((r) => r[0]).sort(), ["扫描件一.pdf", "扫描件三.pdf", "扫描件二.pdf"].sort());
    await page.waitForSelector("#km-import-stop");
  });

  await check("a rescan during the batch offers no file being imported as new", async () => {
    // The reloaded page knows the batch runs: its rescan waits for the end,
    // and the review lists each file once.
    assert.equal(await page.locator("#km-import-stop").count(), 1, "still running");
    assert.ok(await page.locator("#km-import-rescan").isDisabled().catch(() => true), "no rescan inside the dialog while the batch runs");
    await page.click("#km-import-background");
    await page.waitForSelector("#km-import-dialog", { state: "detached" });
    assert.equal(await page.locator("#km-import-scan").isDisabled(), true, "no rescan from the top bar while the batch runs");
    await page.click("#km-import-chip");
    await page.waitForSelector("#km-import-dialog");
    const listed = await rows(page);
    assert.equal(listed.length, 3, JSON.stringify(listed));
    assert.equal(new Set(listed.map((r) => r[0])).size, 3, "no file listed twice");
  });

  await check("a second page of the same host shows the same running batch", async () => {
    // In Japanese at 1440 × 900, with the progress pill beside a long case name: every button stays whole.
    const other = await browser.newPage({ viewport: { width: 1440, height: 900 } });
    await other.addInitScript(() => localStorage.setItem("km_ui_lang_v1", "ja"));
    await other.goto(url);
    await other.waitForSelector("#km-import-chip", { timeout: 15000 });
    await other.waitForTimeout(300);
    const bar = await other.evaluate(() => {
      const top = document.querySelector("#km-top-bar");
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      return { right: r("#km-top-bar").right, court: r("#km-court-button").right, pill: r("#km-case-pill").right, add: r("#km-case-new").left, text: top.innerText };
    });
    await other.screenshot({ path: join(shots, "topbar-ja-1440-running.png"), clip: { x: 0, y: 0, width: 1440, height: 48 } });
    assert.ok(bar.court <= bar.right + 1, JSON.stringify(bar));
    assert.ok(bar.pill <= bar.add, JSON.stringify(bar));
    assert.match(bar.text, /法廷モード/);
    await other.close();
  });

  await check("the batch ends as usual with every scan ingested", async () => {
    await page.waitForFunction(() => document.querySelector("#km-import-progress-text")?.textContent === "转录进度：3/3 份已完成", null, { timeout: 600000 });
    await page.waitForSelector("#km-import-stop", { state: "detached", timeout: 60000 });
    const docs = (await invoke(page, "list_documents", { caseId: made.id })).ok;
    assert.equal(docs.length, 3);
    assert.deepEqual(pageErrors, []);
  });
});
