// Benchmark: the native original preview in Debian's Chromium against
// `kestrelmound --serve` on a fresh home. Eight small text files are
// imported with our real engines; the preview's read of each original is
// then answered by the test (a routed `read_doc_native_original`) with a
// generated payload, so the figures are the page's own:
//   1. sheet: a 50,000 × 12 spreadsheet payload, from its arrival (body
//      received) to the first painted grid. Floor: in the same page, the same
//      answer text parsed and a plain <table> of the visible rows plus
//      2 × 28 overscan built from it. Target: at most 150 ms and 1.5 × floor.
//   2. scroll: the grid scrolled 10,000 px in 100 frames; long tasks over
//      50 ms counted. Target: at most 1.
//   3. memory: the JS heap (after a collection) with eight such payloads in
//      the preview cache. Target: below 600 MB.
//   4. docx: a 40-page Word file, from the payload's arrival to its 40 pages
//      laid out. Floor: the renderer's own renderAsync on the same bytes in a
//      blank page, into a box the size of the product's pane, alternating
//      with the product's opens. Target: at most 1.2 × floor.
//   5. export: `export_case_report` (complete report, Word) through the page
//      against the same `core.cli export` run directly. Target: at most
//      50 ms added.
//   node preview_open.mjs <path to kestrelmound> [rounds]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { startServe, createCaseFromFolder, importListed } from "../../tests/test_support/serve_host.mjs";
import { reportFigure } from "./figures.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const exe = process.argv[2];
const rounds = Math.max(3, Math.min(8, Number(process.argv[3] ?? 6)));
if (!exe) {
  console.error("usage: node preview_open.mjs <kestrelmound> [rounds]");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "km-bench-preview-"));
const home = join(work, "home");
const project = join(work, "项目");
for (const d of [home, project]) mkdirSync(d, { recursive: true });
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
for (let i = 1; i <= 8; i++) writeFileSync(join(project, `笔录${i}.txt`), `第${i}份笔录\n询问人：王五\n被询问人：赵六\n`);

// Eight 40-page Word files, made by the library our engines read Word files
// with; each differs (its first heading), so each open lays its pages out anew.
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const docxPaths = Array.from({ length: 8 }, (_, i) => join(work, `四十页_${i}.docx`));
execFileSync(python, ["-c", `
import sys, docx
from docx.enum.text import WD_BREAK
for n, path in enumerate(sys.argv[1:]):
    w = docx.Document()
    for p in range(40):
        w.add_heading("第 %d 页 借款合同附件 %d" % (p + 1, n), level=2)
        for k in range(12):
            w.add_paragraph("出借人王五于 2024 年 %d 月向借款人赵六交付人民币捌万元整，双方约定按月归还本息。" % (k % 12 + 1))
        t = w.add_table(rows=3, cols=3)
        for r in range(3):
            for c in range(3):
                t.cell(r, c).text = "R%dC%d" % (r, c)
        if p < 39:
            w.add_paragraph().add_run().add_break(WD_BREAK.PAGE)
    w.save(path)
`, ...docxPaths]);
const docxBase64 = docxPaths.map((p) => readFileSync(p).toString("base64"));

const ROWS = 50000;
const COLS = 12;
/** The answer text of a 50,000 × 12 spreadsheet payload; `tag` keeps the eight apart. */
function sheetAnswer(tag) {
  const rows = [Array.from({ length: COLS }, (_, c) => `列${c + 1}`)];
  for (let r = 1; r <= ROWS; r++) {
    rows.push(Array.from({ length: COLS }, (_, c) => (c === 0 ? `${tag}-${r}` : c % 3 === 0 ? `${(r * 37 + c) % 100000}.50` : `赵六${r % 97}号${c}`)));
  }
  const sheet = { name: "明细", total_rows: ROWS + 1, total_cols: COLS, truncated: false, header_row_idx: 0, col_widths_px: Array(COLS).fill(110), rows, merges: [] };
  return JSON.stringify({ ok: { kind: "spreadsheet", file_name: `${tag}.xlsx`, ext: "xlsx", file_size: 1, encoding_label: null, docx_base64: null, text_content: null, line_count: null, sheets: [sheet] } });
}
const docxAnswer = (i) => JSON.stringify({ ok: { kind: "docx", file_name: `四十页_${i}.docx`, ext: "docx", file_size: 1, encoding_label: null, docx_base64: docxBase64[i], text_content: null, line_count: null, sheets: null } });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const verdict = (ok) => (ok ? "met" : "missed");

const serve = startServe(exe, { HOME: home });
let browser;
let failed = false;
try {
  const url = await serve.url();
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    chromiumSandbox: false,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--enable-precise-memory-info", "--js-flags=--expose-gc",
    ],
  });
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  // The moment each original's answer has fully arrived, taken in the page.
  await context.addInitScript(() => {
    const original = window.fetch.bind(window);
    window.__kmArrived = [];
    window.fetch = async (input, init) => {
      const r = await original(input, init);
      const u = typeof input === "string" ? input : input.url;
      if (!u.includes("read_doc_native_original")) return r;
      const body = await r.arrayBuffer();
      window.__kmArrived.push(performance.now());
      return new Response(body, { status: r.status, statusText: r.statusText, headers: r.headers });
    };
  });
  const page = await context.newPage();
  // Each document's original is answered with its own generated sheet (the
  // Word file once `answer` is switched); `read` notes what the page asked.
  const answers = new Map();
  const sheetFor = (docId) => {
    if (!answers.has(docId)) answers.set(docId, sheetAnswer(docId));
    return answers.get(docId);
  };
  let answer = sheetFor;
  const read = new Set();
  await page.route("**/__km/invoke/read_doc_native_original", async (r) => {
    const { docId } = JSON.parse(r.request().postData() || "{}");
    read.add(docId);
    await r.fulfill({ contentType: "application/json", body: answer(docId) });
  });

  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const made = await createCaseFromFolder(page, "预览基准", project);
  await page.click("#km-import-scan");
  await importListed(page, 8, 300000);
  await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 8, null, { timeout: 30000 });
  const docIds = await page.$$eval("#km-sidebar [data-doc-id]", (ds) => ds.map((d) => d.dataset.docId));

  // Opens a document from the sidebar; resolves with the time from its
  // original's arrival to the first frame in which `ready()` holds.
  const timeOpen = (docId, ready) =>
    page.evaluate(
      ([id, readySrc]) =>
        new Promise((resolve, reject) => {
          const isReady = new Function(`return (${readySrc})();`);
          const before = window.__kmArrived.length;
          const deadline = performance.now() + 60000;
          document.querySelector(`#km-sidebar [data-doc-id='${id}']`).click();
          const poll = () => {
            if (document.querySelector("#km-main")?.dataset.openDoc === id && window.__kmArrived.length > before && isReady()) {
              // The frame after the one that holds the grid: it has been painted.
              requestAnimationFrame(() => resolve(performance.now() - window.__kmArrived.at(-1)));
            } else if (performance.now() > deadline) reject(new Error(`document ${id} not shown within 60 s (open ${document.querySelector("#km-main")?.dataset.openDoc}, arrivals ${window.__kmArrived.length - before}, ${document.visibilityState}, ready ${isReady()})`));
            else requestAnimationFrame(poll);
          };
          requestAnimationFrame(poll);
        }),
      [docId, ready.toString()],
    );
  const sheetReady = () => document.querySelectorAll("#km-sheet-grid tbody tr").length > 20 && /50,001/.test(document.querySelector("#km-sheet-status")?.textContent ?? "");
  // The Word pages are laid out in the view's shadow root; those of the file
  // opened (its first heading names it), not the previous one's, which stay
  // on screen until the new answer is in.
  const docxReady = () => {
    const pages = document.querySelector("#km-word-original .km-docx-host")?.shadowRoot?.querySelectorAll("section.km-docx");
    return pages?.length === 40 && (pages[0].textContent ?? "").includes(window.__kmExpectHeading) && !document.querySelector("#km-word-original [role='status']");
  };

  // Scrolls the open sheet's grid 10,000 px in 100 frames; counts the long tasks meanwhile.
  const scrollGrid = () =>
    page.evaluate(async () => {
      const long = [];
      const po = new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration)));
      po.observe({ type: "longtask" });
      const grid = document.querySelector("#km-sheet-grid");
      grid.scrollTop = 0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      for (let i = 0; i < 100; i++) {
        grid.scrollTop += 100;
        await new Promise((r) => requestAnimationFrame(r));
      }
      await new Promise((r) => setTimeout(r, 100));
      po.disconnect();
      return { over50: long.filter((d) => d > 50).length, longest: Math.max(0, ...long), top: grid.scrollTop };
    });

  // 1 and 3: every document not read yet opened once (the one the reader
  // opened by itself was read already), then the heap with all eight cached.
  const sheetTimes = [];
  let scrollWithOne = null;
  for (const id of docIds.filter((d) => !read.has(d))) {
    sheetTimes.push(await timeOpen(id, sheetReady));
    // With the first payloads only, before the cache is full.
    if (scrollWithOne === null) scrollWithOne = await scrollGrid();
  }
  const heapMb = await page.evaluate(async () => {
    for (let i = 0; i < 3; i++) window.gc?.();
    await new Promise((r) => setTimeout(r, 200));
    return performance.memory.usedJSHeapSize / 1048576;
  });
  // 2: scrolling the grid of the open sheet.
  const longTasks = await scrollGrid();
  // The machine's own share: a plain table of 400 such rows, built once, scrolled the same way.
  const plainScroll = await page.evaluate(async ([text, cols]) => {
    const rows = JSON.parse(text).ok.sheets[0].rows;
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;left:0;top:0;width:900px;height:640px;overflow:auto;background:white;z-index:9999";
    const table = document.createElement("table");
    for (let r = 0; r < 400; r++) {
      const tr = table.insertRow();
      tr.style.height = "30px";
      tr.insertCell().textContent = String(r + 1);
      for (let c = 0; c < cols; c++) tr.insertCell().textContent = rows[r][c];
    }
    box.append(table);
    document.body.append(box);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const long = [];
    const po = new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration)));
    po.observe({ type: "longtask" });
    for (let i = 0; i < 100; i++) {
      box.scrollTop += 100;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => setTimeout(r, 100));
    po.disconnect();
    box.remove();
    return { over50: long.filter((d) => d > 50).length, longest: Math.max(0, ...long) };
  }, [answers.get(docIds[0]), COLS]);
  reportFigure({ figure: "preview_open: 10,000 px scroll of the sheet grid, long tasks over 50 ms", unit: "tasks", product: longTasks.over50, targetValue: 1 });
  console.log(`preview_open scroll: 10,000 px in 100 frames (reached ${longTasks.top} px): ${longTasks.over50} long tasks over 50 ms, longest ${ms(longTasks.longest)}  (target ≤ 1: ${verdict(longTasks.over50 <= 1)}); a plain 400-row table scrolled the same: ${plainScroll.over50}, longest ${ms(plainScroll.longest)}; the grid with two payloads cached: ${scrollWithOne.over50}, longest ${ms(scrollWithOne.longest)}`);
  const sheetFloor = [];
  for (let i = 0; i < rounds; i++) {
    sheetFloor.push(
      await page.evaluate(
        ([text, cols]) =>
          new Promise((resolve) => {
            const t0 = performance.now();
            const rows = JSON.parse(text).ok.sheets[0].rows;
            const table = document.createElement("table");
            const visible = Math.ceil(640 / 30) + 2 * 28;
            for (let r = 0; r <= visible; r++) {
              const tr = table.insertRow();
              tr.insertCell().textContent = String(r + 1);
              for (let c = 0; c < cols; c++) tr.insertCell().textContent = rows[r][c];
            }
            const box = document.createElement("div");
            box.style.cssText = "position:fixed;left:0;top:0;width:900px;height:640px;overflow:auto;background:white;z-index:9999";
            box.append(table);
            document.body.append(box);
            requestAnimationFrame(() =>
              requestAnimationFrame(() => {
                const t = performance.now() - t0;
                box.remove();
                resolve(t);
              }),
            );
          }),
        [answers.get(docIds[0]), COLS],
      ),
    );
  }
  const open = median(sheetTimes);
  const floor = median(sheetFloor);
  console.log(`preview_open sheet: ${ROWS} × ${COLS} payload, arrival to first painted grid, ${sheetTimes.length} first opens`);
  console.log(`  median ${ms(open)}  max ${ms(Math.max(...sheetTimes))}  floor (parse + plain table) median ${ms(floor)}  ratio ${(open / floor).toFixed(2)}  (target ≤ 150 ms: ${verdict(open <= 150)}; ≤ 1.5 × floor: ${verdict(open <= 1.5 * floor)})`);

  reportFigure({ figure: `preview_open: ${ROWS} x ${COLS} sheet, arrival to first painted grid beside parse + plain table`, unit: "ms", product: open, floor, targetRatio: 1.5 });
  reportFigure({ figure: `preview_open: JS heap with 8 cached ${ROWS}-row payloads`, unit: "MB", product: heapMb, targetValue: 600 });
  console.log(`preview_open memory: JS heap with 8 cached ${ROWS}-row payloads ${heapMb.toFixed(0)} MB  (target < 600 MB: ${verdict(heapMb < 600)})`);

  // 4: the Word file; a reload empties the cache, so every open reads again.
  answer = (docId) => docxAnswer(docIds.indexOf(docId));
  read.clear();
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 8, null, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector("#km-main")?.dataset.openDoc, null, { timeout: 30000 });
  // The product's opens and the floor's renderings alternate (which goes
  // first alternates too), each pair on the same file, so the machine's load
  // of the moment weighs on both alike; the floor renders into a box the size
  // of the product's pane, with the options our Word view passes.
  // The document the reader opened by itself is read (and cached) once its view shows.
  await page.waitForSelector("#km-word-original .km-docx-pane", { timeout: 30000 });
  const openIds = docIds.filter((d) => !read.has(d)).slice(0, rounds);
  const pane = await page.evaluate(() => {
    const el = document.querySelector("#km-word-original .km-docx-pane");
    return el ? { width: el.clientWidth, height: el.clientHeight } : null;
  });
  if (!pane) throw new Error("the reloaded page shows no Word view");
  const blank = await context.newPage();
  await blank.setContent("<!doctype html><html><body style='margin:0'><div id='style'></div><div id='body'></div></body></html>");
  await blank.addScriptTag({ path: require.resolve("jszip/dist/jszip.min.js") });
  await blank.addScriptTag({ path: join(dirname(require.resolve("docx-preview")), "docx-preview.js") });
  await blank.evaluate(({ width, height }) => {
    document.getElementById("body").style.cssText = `width:${width}px;height:${height}px;overflow:auto`;
  }, pane);
  const floorRender = (b64) =>
    blank.evaluate(async (b64) => {
      const bin = atob(b64);
      const bytes = new Uint8Array(bin.length);
      for (let k = 0; k < bin.length; k++) bytes[k] = bin.charCodeAt(k);
      const body = document.getElementById("body");
      const style = document.getElementById("style");
      body.replaceChildren();
      style.replaceChildren();
      const t0 = performance.now();
      // The options our Word view passes.
      await window.docx.renderAsync(bytes, body, style, {
        className: "km-docx", inWrapper: true, ignoreWidth: false, ignoreHeight: false, ignoreFonts: false, breakPages: true,
        renderHeaders: true, renderFooters: true, renderFootnotes: true, renderEndnotes: true, useBase64URL: true, renderAltChunks: false,
      });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      if (body.querySelectorAll("section.km-docx").length !== 40) throw new Error("the floor did not lay out 40 pages");
      return performance.now() - t0;
    }, b64);
  const docxTimes = [];
  const docxFloor = [];
  for (const [i, id] of openIds.entries()) {
    const product = async () => {
      await page.bringToFront();
      await page.evaluate((heading) => (window.__kmExpectHeading = heading), `借款合同附件 ${docIds.indexOf(id)}`);
      docxTimes.push(await timeOpen(id, docxReady));
    };
    const floorOne = async () => {
      await blank.bringToFront();
      docxFloor.push(await floorRender(docxBase64[docIds.indexOf(id)]));
    };
    if (i % 2 === 0) {
      await product();
      await floorOne();
    } else {
      await floorOne();
      await product();
    }
  }
  await blank.close();
  const docx = median(docxTimes);
  const docxBase = median(docxFloor);
  console.log(`preview_open docx: 40-page Word file, arrival to 40 pages laid out, ${docxTimes.length} first opens alternating with the floor, pane ${pane.width} × ${pane.height} px`);
  console.log(`  product ${docxTimes.map((t) => t.toFixed(0)).join(" ")}  floor ${docxFloor.map((t) => t.toFixed(0)).join(" ")}`);
  console.log(`  median ${ms(docx)}  floor (renderAsync in a blank page) median ${ms(docxBase)}  ratio ${(docx / docxBase).toFixed(2)}  (target ≤ 1.2 × floor: ${verdict(docx <= 1.2 * docxBase)})`);

  // 5: the report export through the page against the same job run directly.
  const settings = await page.evaluate(() => window.__km_host__.invoke("get_settings", {}));
  const through = [];
  const direct = [];
  for (let i = 0; i < rounds; i++) {
    const outPage = join(work, `page_${i}.docx`);
    through.push(
      await page.evaluate(async ([caseId, out]) => {
        const t0 = performance.now();
        await window.__km_host__.invoke("export_case_report", { req: { case_id: caseId, report: "dossier", format: "docx", output_path: out } });
        return performance.now() - t0;
      }, [made.id, outPage]),
    );
    const t0 = performance.now();
    execFileSync(settings.python_path, ["-m", "core.cli", "--db", settings.db_path, "--vault-root", settings.vault_root, "export", "--case-id", made.id, "--report", "dossier", "--format", "docx", "--output", join(work, `direct_${i}.docx`)], {
      cwd: settings.vault_root,
      env: { ...process.env, PYTHONUTF8: "1", PYTHONIOENCODING: "utf-8" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    direct.push(performance.now() - t0);
  }
  const added = median(through) - median(direct);
  reportFigure({ figure: "preview_open: 40-page Word file laid out beside renderAsync in a blank page", unit: "ms", product: docx, floor: docxBase, targetRatio: 1.2 });
  console.log(`preview_open export: complete report as Word, ${rounds} rounds`);
  reportFigure({ figure: "preview_open: Word export through the page, added to core.cli run directly", unit: "ms", product: added, targetValue: 50 });
  console.log(`  through the page median ${ms(median(through))}  core.cli run directly median ${ms(median(direct))}  added ${ms(added)}  (target ≤ 50 ms: ${verdict(added <= 50)})`);
} catch (e) {
  failed = true;
  console.error(`preview_open failed: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser?.close();
  serve.process.kill("SIGTERM");
  await serve.exited;
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
