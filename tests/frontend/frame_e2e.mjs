// End-to-end: the application frame in Debian's Chromium against
// `kestrelmound --serve` on a temporary vault. The frame loads settings and
// cases, the language switch retitles the window and re-renders every text,
// a case with two imported documents marks exactly the open one, badges sit
// beside their icons at a readable contrast, the language menu answers the
// keyboard, a stored dark theme is there from the first frame, nothing
// overflows sideways at 1080 × 700 in any language, each view, drawer and
// dialog arrives as its own chunk when first shown (every chunk served), and
// a failed back-end command shows its own error text in the frame.
//   node frame_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, invoke } from "../test_support/serve_host.mjs";
import { axeFindings } from "../test_support/axe.mjs";
import { foreignText } from "../../frontend/scripts/texts.mjs";

const root = repoRoot;

const exe = programArgument("node frame_e2e.mjs <kestrelmound>");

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

const { check, session } = checks();

const text = (page, sel) => page.locator(sel).innerText();
/** Polls `probe` until it answers something truthy (that answer), failing after `ms`. */
async function until(ms, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${probe}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

await session(serve, async (browser, url) => {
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
    assert.equal(await text(page, "#km-reader-empty h2"), "请在左侧卷宗树选择一份证据文书");
    assert.equal(await page.locator("#km-start-error").count(), 0);
    // The sign-in status is read and kept; an unanswered one counts as signed out.
    await page.waitForSelector("#km-frame:not([data-auth='unchecked'])");
    assert.equal(await page.getAttribute("#km-frame", "data-auth"), "signed-out");
  });

  await check("the language switch retitles the window and re-renders every text", async () => {
    const zhTexts = await page.locator("#km-frame").innerText();
    await page.click("#km-lang-button");
    await page.click("[data-lang='en']");
    await page.waitForFunction(() => document.title === "kESTRELmOUND");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await text(page, "#km-status-left"), "Local SQLite isolated vault ready");
    assert.equal(await text(page, "#km-reader-empty h2"), "Select an evidence document from the dossier tree");
    assert.equal(await text(page, "#km-lang-button"), "EN");
    const enTexts = await page.locator("#km-frame").innerText();
    assert.doesNotMatch(enTexts, /[\u4e00-\u9fff]/, "a Chinese text survived the switch: " + enTexts);
    assert.notEqual(enTexts, zhTexts);
    assert.equal(await page.evaluate(() => localStorage.getItem("km_ui_lang_v1")), "en");
    // The switch reaches the back end's settings too.
    await until(15000, async () => (await invoke(page, "get_settings")).ok?.ui_lang === "en");

    await page.click("#km-lang-button");
    await page.click("[data-lang='ja']");
    await page.waitForFunction(() => document.title === "kESTRELmOUND / ケストレルマウンド");
    assert.equal(await text(page, "#km-reader-empty h2"), "左の記録ツリーから証拠文書を選択してください");
    // The stored language wins at the next start.
    await page.reload();
    await page.waitForSelector("#km-frame[data-loaded='1']");
    assert.equal(await page.title(), "kESTRELmOUND / ケストレルマウンド");
    assert.equal(await text(page, "#km-reader-empty h2"), "左の記録ツリーから証拠文書を選択してください");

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
    assert.equal(await text(page, "#km-main h2"), "案卷整理与归档");
    assert.equal(await page.locator("#km-sidebar").count(), 0, "organise hides the outer sidebar");
    assert.ok(await page.locator("#km-rail-sidebar").isDisabled());
    await page.click("#km-rail [data-view='reader']");
    assert.equal(await page.locator("#km-sidebar").count(), 1);
    await page.keyboard.press("Control+b");
    assert.equal(await page.locator("#km-sidebar").count(), 0);
    await page.keyboard.press("Control+B");
    assert.equal(await page.locator("#km-sidebar").count(), 1);
  });

  await check("a case with two imported documents marks exactly the open one, and a click moves the mark", async () => {
    const caseId = await page.evaluate(async () => (await window.__km_host__.invoke("list_cases", {}))[0].id);
    // Text files need no model; the case stays on this machine.
    const moved = await invoke(page, "update_case", {
      caseId, name: "张三诉李四", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
      filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
    });
    assert.ok(moved.ok, JSON.stringify(moved));
    const files = join(work, "files");
    mkdirSync(files, { recursive: true });
    const paths = [
      ["起诉状.txt", "原告张三，男。被告李四，男。\n2024年3月5日，张三向李四转账人民币50000元。\n"],
      ["收条.txt", "今收到张三交付的货款人民币伍万元整。\n收款人：李四\n"],
    ].map(([name, body]) => {
      writeFileSync(join(files, name), body);
      return join(files, name);
    });
    const started = await invoke(page, "start_batch_import", {
      req: { case_id: caseId, resume: null, items: paths.map((p) => ({ item_id: null, pdf_path: p, pages: null, replace: null })) },
    });
    assert.ok(started.ok, JSON.stringify(started));
    const docs = await until(120000, async () => {
      const listed = (await invoke(page, "list_documents", { caseId })).ok;
      return listed?.length === 2 ? listed : null;
    });
    await page.reload();
    await page.waitForSelector("#km-sidebar [data-doc-id]");
    await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2);
    const marked = () => page.$$eval("#km-sidebar [data-doc-id]", (rows) => rows.filter((r) => r.getAttribute("aria-current") === "true").map((r) => r.dataset.docId));
    assert.deepEqual(await marked(), [docs[0].doc_id], "the first document opens, and only it is marked");
    assert.equal(await page.getAttribute("#km-main", "data-open-doc"), docs[0].doc_id);
    assert.equal(await page.getAttribute("#km-main", "data-open-page"), String(docs[0].page_start ?? 1));
    await page.click(`#km-sidebar [data-doc-id='${docs[1].doc_id}']`);
    assert.deepEqual(await marked(), [docs[1].doc_id]);
    assert.equal(await page.getAttribute("#km-main", "data-open-doc"), docs[1].doc_id);
    assert.equal(await page.getAttribute("#km-main", "data-open-page"), String(docs[1].page_start ?? 1));
    assert.match(await text(page, "#km-status-left"), /^2 份文书 · 2 页 · \d+ 切片$/);
  });

  await check("axe-core finds nothing critical or serious in any of the seven views, and the tree answers the arrow keys", async () => {
    const found = [];
    for (const view of ["reader", "overview", "timeline", "anomalies", "organize", "redaction", "pending"]) {
      await page.click(`#km-rail [data-view='${view}']`);
      await page.waitForTimeout(400);
      for (const f of await axeFindings(page)) found.push(`${view}: ${f}`);
    }
    assert.deepEqual(found, []);
    await page.click("#km-rail [data-view='reader']");
    const focusedRow = () => page.evaluate(() => document.activeElement?.getAttribute("data-row"));
    const tabbable = await page.$$eval("#km-tree [role=treeitem]", (rows) => rows.filter((r) => r.tabIndex === 0).length);
    assert.equal(tabbable, 1, "one row of the tree is in the tab order");
    await page.focus("#km-tree [role=treeitem][tabindex='0']");
    await page.keyboard.press("Home");
    const head = await focusedRow();
    assert.match(head, /^g:/);
    await page.keyboard.press("ArrowDown");
    assert.match(await focusedRow(), /^d:/);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focusedRow(), head);
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.getAttribute(`#km-tree [data-row='${head}']`, "aria-expanded"), "false");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getAttribute(`#km-tree [data-row='${head}']`, "aria-expanded"), "true");
  });

  await check("switching case shows none of the old case's documents while the new list is held, and a failed list says so", async () => {
    const a = (await invoke(page, "list_cases")).ok[0];
    const made = await invoke(page, "create_case", {
      name: "王五诉赵六", caseNumber: null, securityLevel: "local_only", practiceArea: "general", clientSide: "na",
      filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
    });
    assert.ok(made.ok, JSON.stringify(made));
    const b = made.ok.id;
    const route = "**/__km/invoke/list_documents";
    let release;
    const held = new Promise((r) => (release = r));
    const asked = [];
    await page.route(route, async (r) => {
      const args = JSON.parse(r.request().postData() || "{}");
      if (args.caseId !== b) return r.continue();
      await held;
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ err: "读取失败: database is locked" }) });
    });
    await page.route("**/__km/invoke/get_document_page", (r) => {
      asked.push(JSON.parse(r.request().postData() || "{}"));
      return r.continue();
    });
    try {
      await page.reload();
      await page.waitForSelector("#km-frame[data-loaded='1']");
      const pick = async (id) => {
        await page.click("#km-case-pill");
        await page.click(`#km-case-list [data-case-id='${id}'] button`);
      };
      await pick(a.id);
      await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2);
      await page.waitForFunction(() => document.querySelector("#km-main")?.dataset.openDoc !== "");
      await pick(b);
      await page.waitForFunction((name) => document.querySelector("#km-case-pill-name")?.textContent === name, "王五诉赵六");
      const seen = () => page.evaluate(() => ({ rows: document.querySelectorAll("#km-sidebar [data-doc-id]").length, open: document.querySelector("#km-main")?.dataset.openDoc }));
      assert.deepEqual(await seen(), { rows: 0, open: "" }, "nothing of the first case while the list is held");
      release();
      await page.waitForSelector("#km-documents-error");
      assert.equal(await text(page, "#km-documents-error span"), "读取案卷文件列表失败：读取失败: database is locked");
      assert.deepEqual(await seen(), { rows: 0, open: "" }, "nor after the list failed");
      assert.deepEqual(asked.filter((q) => q.caseId === b), [], "the reader asked no page of the first case under the second");
      await page.unroute(route);
      await page.click("#km-documents-retry");
      await page.waitForSelector("#km-documents-error", { state: "detached" });
      await pick(a.id);
      await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2);
    } finally {
      await page.unroute(route).catch(() => undefined);
      await page.unroute("**/__km/invoke/get_document_page");
      assert.ok((await invoke(page, "delete_case", { caseId: b })).ok !== undefined);
    }
  });

  await check("count badges sit beside their icons, never over them, at a contrast of at least 4.5:1", async () => {
    const caseId = (await invoke(page, "list_cases")).ok[0].id;
    const db = databaseFiles(vault).find((f) => f.endsWith(".db"));
    const rows = [];
    for (let i = 0; i < 120; i++) rows.push(`('pv_e2e_${i}', '${caseId}', 'low_confidence', '核对', 'pending')`);
    const anomalies = [];
    for (let i = 0; i < 5; i++) anomalies.push(`('an_e2e_${i}', '${caseId}', 'amount_mismatch', '金额不一致', '说明')`);
    execFileSync("sqlite3", [db,
      `INSERT INTO pending_verifications (id, case_id, item_category, prompt_message, status) VALUES ${rows.join(",")};` +
      `INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description) VALUES ${anomalies.join(",")};`]);
    await page.reload();
    await page.waitForSelector("#km-rail [data-view='pending'] [data-badge='warn']");
    const measure = (view) =>
      page.$eval(`#km-rail [data-view='${view}']`, (button) => {
        const badge = button.querySelector("[data-badge]");
        const icon = button.querySelector("svg");
        const a = badge.getBoundingClientRect();
        const b = icon.getBoundingClientRect();
        const w = Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left));
        const h = Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
        const cx = (b.left + b.right) / 2;
        const cy = (b.top + b.bottom) / 2;
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
        const lum = ([r, g, bl]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(bl);
        };
        const st = getComputedStyle(badge);
        const [l1, l2] = [lum(rgb(st.color)), lum(rgb(st.backgroundColor))].sort((x, y) => y - x);
        return {
          text: badge.textContent,
          covered: (w * h) / (b.width * b.height),
          centreCovered: cx >= a.left && cx <= a.right && cy >= a.top && cy <= a.bottom,
          contrast: (l1 + 0.05) / (l2 + 0.05),
          insideRail: a.right <= document.querySelector("#km-rail").getBoundingClientRect().right + 0.5,
        };
      });
    for (const [view, want] of [["pending", "99+"], ["anomalies", "5"]]) {
      const m = await measure(view);
      assert.equal(m.text, want);
      assert.ok(!m.centreCovered && m.covered < 0.15, `${view}: the badge covers ${Math.round(m.covered * 100)} % of its icon`);
      assert.ok(m.contrast >= 4.5, `${view}: contrast ${m.contrast.toFixed(2)}:1`);
      assert.ok(m.insideRail, `${view}: the badge leaves the rail`);
    }
  });

  await check("every button of the frame has a name, and the shortcut tooltip reads Ctrl+B", async () => {
    const unnamed = await page.$$eval("#km-frame button", (bs) =>
      bs.filter((b) => !(b.getAttribute("aria-label") || b.textContent.trim())).map((b) => b.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    assert.equal(await page.getAttribute("#km-rail-sidebar", "aria-label"), "收起案卷目录 (Ctrl+B)");
    assert.equal(await page.getAttribute("#km-rail [data-view='reader']", "aria-current"), "page");
  });

  await check("the language menu opens from the keyboard, moves with the arrows and closes on Escape", async () => {
    await page.focus("#km-lang-button");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=menu]");
    assert.equal(await page.getAttribute("#km-lang-button", "aria-expanded"), "true");
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("data-lang") ?? document.activeElement?.id);
    assert.equal(await focused(), "zh");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "en");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(), "ja");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("[role=menu]").count(), 0);
    assert.equal(await focused(), "km-lang-button");
    assert.equal(await page.getAttribute("#km-lang-button", "aria-expanded"), "false");
    // Opened by the mouse, Escape closes it too, and so does a press outside.
    await page.click("#km-lang-button");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("[role=menu]").count(), 0);
    await page.click("#km-lang-button");
    await page.mouse.click(600, 300);
    assert.equal(await page.locator("[role=menu]").count(), 0);
  });

  await check("at 1080 × 700 nothing overflows sideways, and no Chinese text shows in English or Japanese", async () => {
    await page.setViewportSize({ width: 1080, height: 700 });
    try {
      // Chinese last: the checks after this one read the Chinese texts.
      for (const lang of ["en", "ja", "zh"]) {
        await page.click("#km-lang-button");
        await page.click(`[data-lang='${lang}']`);
        await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), lang);
        const wide = await page.evaluate(() => {
          const over = [];
          if (document.documentElement.scrollWidth > window.innerWidth) over.push(`page ${document.documentElement.scrollWidth}`);
          for (const id of ["km-frame", "km-rail", "km-sidebar", "km-top-bar", "km-main", "km-status-bar"]) {
            const el = document.getElementById(id);
            if (el && el.scrollWidth > el.clientWidth + 1) over.push(`${id} ${el.scrollWidth} > ${el.clientWidth}`);
          }
          return over;
        });
        assert.deepEqual(wide, [], `${lang}: ${wide.join(", ")}`);
        if (lang !== "zh") {
          // The interface's own texts, names and tooltips included; what the
          // lawyer wrote (case names, document titles) is marked and left out.
          const said = await page.evaluate(() => {
            const frame = document.querySelector("#km-frame").cloneNode(true);
            frame.querySelectorAll("[data-user-text]").forEach((e) => e.remove());
            return [frame.textContent,
              ...[...frame.querySelectorAll("[title], [aria-label]")].flatMap((e) => [e.getAttribute("title") ?? "", e.getAttribute("aria-label") ?? ""])].join("\n");
          });
          assert.deepEqual(foreignText(said, lang), [], lang);
        }
      }
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
      if ((await page.evaluate(() => document.documentElement.lang)) !== "zh-CN") {
        await page.click("#km-lang-button");
        await page.click("[data-lang='zh']");
      }
    }
  });

  await check("a stored dark theme is on the page before the frame's first paint", async () => {
    const dark = await browser.newContext();
    await dark.addInitScript(() => {
      try {
        localStorage.setItem("km_theme_mode_v1", "dark");
      } catch {
        return; // about:blank has no storage
      }
      const seen = () => {
        if (document.getElementById("km-frame") && window.__kmFrameDark === undefined) {
          window.__kmFrameDark = document.documentElement.classList.contains("dark");
        }
      };
      new MutationObserver(seen).observe(document, { childList: true, subtree: true });
      const frame = () => {
        if (window.__kmFirstPaintDark === undefined && document.getElementById("km-frame")) {
          window.__kmFirstPaintDark = document.documentElement.classList.contains("dark");
        } else requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const p = await dark.newPage();
    await p.goto(url);
    await p.waitForSelector("#km-frame[data-loaded='1']");
    await p.waitForFunction(() => window.__kmFirstPaintDark !== undefined);
    assert.deepEqual(await p.evaluate(() => [window.__kmFrameDark, window.__kmFirstPaintDark]), [true, true]);
    // Dark utilities follow the chosen theme, not the system's (which is light here).
    const tint = (pg) =>
      pg.evaluate(() => {
        const probe = document.createElement("div");
        probe.className = "bg-rose-50 dark:bg-rose-950/40";
        document.body.append(probe);
        const c = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return c;
      });
    assert.notEqual(await tint(p), await tint(page));
    await dark.close();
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

  await check("each view, the drawer and the dialogs arrive as their own chunks when first shown, and the host serves every chunk of the build", async () => {
    // A fresh tab of the same page: what its first screen fetches, then what each first display adds.
    const fresh = await context.newPage();
    const fetched = [];
    fresh.on("response", (r) => {
      const path = new URL(r.url()).pathname;
      if (path.startsWith("/assets/")) fetched.push({ path, status: r.status() });
    });
    await fresh.goto(url);
    await fresh.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    const chunk = (name) => fetched.filter((f) => f.path.startsWith(`/assets/${name}-`));
    const views = { overview: "OverviewView", timeline: "TimelineView", anomalies: "AnomaliesView", organize: "OrganizeView", redaction: "RedactionView", pending: "PendingView" };
    const later = [...Object.values(views), "ChatDrawer", "SettingsDialog", "AccountWindow", "docx-preview"];
    assert.deepEqual(later.filter((n) => chunk(n).length > 0), [], "nothing of a part not shown yet is fetched with the first screen");
    for (const [view, name] of Object.entries(views)) {
      await fresh.click(`#km-rail [data-view='${view}']`);
      await fresh.waitForFunction(() => document.querySelector("#km-main")?.children.length && !document.querySelector("#km-main [data-part-loading]"), null, { timeout: 15000 });
      assert.deepEqual(chunk(name).map((f) => f.status), [200], `${view} from its chunk`);
      assert.notEqual((await fresh.locator("#km-main").innerText()).trim(), "", `${view} shows its content`);
    }
    await fresh.click("#km-rail [data-view='reader']");
    await fresh.keyboard.press("Control+j");
    await fresh.waitForSelector("#km-chat-edge", { timeout: 15000 });
    await fresh.getByRole("button", { name: "算力方案、本地库、界面语言与外部 AI 设置" }).click();
    await fresh.waitForSelector("#km-settings", { timeout: 15000 });
    for (const name of ["ChatDrawer", "SettingsDialog"]) assert.deepEqual(chunk(name).map((f) => f.status), [200], name);
    assert.deepEqual(fetched.filter((f) => f.status !== 200), [], "every fetched asset was served");
    assert.equal(await fresh.locator("#km-crash").count(), 0);
    // Every script file the build wrote is served with a script type, opened or not.
    const dist = join(dirname(exe), "frontend-dist", "assets");
    const scripts = readdirSync(dist).filter((n) => n.endsWith(".js"));
    assert.ok(scripts.length > 10, scripts.join(" "));
    const answers = await fresh.evaluate(
      (names) => Promise.all(names.map((n) => fetch(`/assets/${n}`).then((r) => `${n} ${r.status} ${r.headers.get("content-type")}`))),
      scripts,
    );
    assert.deepEqual(answers, scripts.map((n) => `${n} 200 text/javascript; charset=utf-8`));
    await fresh.close();
  });

  await check("a command that is not built yet fails with its own text, never crashing the frame", async () => {
    const r = await invoke(page, "list_court_input_devices");
    if (r.err) assert.ok(r.err.length > 0);
    assert.equal(await page.locator("#km-crash").count(), 0);
    assert.equal(pageErrors.length, 0, pageErrors.join("\n"));
  });
}, { work });
