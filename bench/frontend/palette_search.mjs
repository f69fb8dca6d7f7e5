// Benchmark: the quick search (Ctrl+K) for a term in 50,000 blocks, in
// Debian's Chromium against `kestrelmound --serve` on a fresh home. Per
// round, from the last key typed: the hit count shown (target: 300 ms, of
// which the search's pause before it starts is 180 ms), every hit listed,
// and the longest main-thread task meanwhile (target: under 100 ms). The
// floor of the listing is the same answer's bytes fetched from a bare
// loopback server and parsed with `fetch` + `r.json()`, in the same rounds.
//   node palette_search.mjs <path to kestrelmound> [rounds]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { launchChromium, startServe, createCaseFromFolder, invoke, playwrightChromium, programArgument, repoRoot as root } from "../../tests/test_support/serve_host.mjs";
import { reportFigure } from "./figures.mjs";

const chromium = playwrightChromium();

const exe = programArgument("node palette_search.mjs <kestrelmound> [rounds]");
const rounds = Number(process.argv[3] ?? 5);
const MANY = 50000;
const TERM = "违约金";
const COUNT_TARGET_MS = 300;
const TASK_TARGET_MS = 100;

const work = mkdtempSync(join(tmpdir(), "km-bench-palette-"));
const home = join(work, "home");
const project = join(work, "项目");
mkdirSync(home, { recursive: true });
mkdirSync(project, { recursive: true });
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const python = join(root, "resources", "runtime", ".venv", "bin", "python");

const serve = startServe(exe, { HOME: home });
let browser;
let bare;
let failed = false;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const url = await serve.url();
  browser = await launchChromium(chromium);
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const made = await createCaseFromFolder(page, "违约金大案", project);
  const dbPath = (await invoke(page, "get_settings")).ok.db_path;
  execFileSync(python, [join(root, "tests", "frontend", "many_hits_case.py"), dbPath, made.id, TERM, String(MANY)]);
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 50, null, { timeout: 15000 });

  // The answer's exact bytes, as the page receives them, served bare.
  const body = await page.evaluate(async ([caseId, term]) => {
    const token = sessionStorage.getItem("__km_token") ?? "";
    const r = await fetch("/__km/invoke/search_evidence", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ caseId, query: term, mode: "hybrid", docId: null, sectionKey: null, limit: 0 }),
    });
    return r.text();
  }, [made.id, TERM]);
  const bytes = Buffer.from(body, "utf8");
  const blank = Buffer.from("<!doctype html><title>floor</title>");
  bare = createServer((req, res) => {
    const answer = req.url === "/answer";
    res.writeHead(200, {
      "Content-Type": answer ? "application/json; charset=utf-8" : "text/html; charset=utf-8",
      "Content-Length": answer ? bytes.length : blank.length,
    });
    res.end(answer ? bytes : blank);
  });
  await new Promise((r) => bare.listen(0, "127.0.0.1", r));
  const barePage = await (await browser.newContext()).newPage();
  await barePage.goto(`http://127.0.0.1:${bare.address().port}/`);

  await page.evaluate(() => {
    window.__kmLong = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__kmLong.push({ at: e.startTime, ms: e.duration }))).observe({ type: "longtask" });
  });
  const countMs = [];
  const listedMs = [];
  const taskMs = [];
  const floorMs = [];
  for (let i = 0; i < rounds; i++) {
    floorMs.push(await barePage.evaluate(async () => {
      const t0 = performance.now();
      const v = await (await fetch("/answer")).json();
      if (!v.ok || v.ok.hits.length === 0) throw new Error("bare answer has no hits");
      return performance.now() - t0;
    }));
    await page.keyboard.press("Control+k");
    await page.waitForFunction(() => document.activeElement?.id === "km-palette-input");
    await page.click("[data-palette-scope='content']");
    // The whole term as one input: the search starts from this one change.
    const r = await page.evaluate(([term, n]) => new Promise((resolve, reject) => {
      const input = document.querySelector("#km-palette-input");
      const t0 = performance.now();
      input.focus();
      document.execCommand("insertText", false, term);
      let count = null;
      const deadline = t0 + 60000;
      const poll = () => {
        const now = performance.now();
        if (count === null && document.querySelector("#km-palette-count")?.dataset.totalHits === String(n)) count = now - t0;
        if (document.querySelector("#km-palette-list")?.getAttribute("data-rows") === String(n)) {
          const longest = Math.max(0, ...window.__kmLong.filter((e) => e.at >= t0).map((e) => e.ms));
          return resolve({ count: count ?? now - t0, listed: now - t0, longest });
        }
        if (now > deadline) return reject(new Error("the palette did not list every hit within 60 s"));
        requestAnimationFrame(poll);
      };
      requestAnimationFrame(poll);
    }), [TERM, MANY]);
    countMs.push(r.count);
    listedMs.push(r.listed);
    taskMs.push(r.longest);
    await page.keyboard.press("Escape");
  }
  console.log(`palette_search: ${MANY} hits, ${(bytes.length / 1e6).toFixed(1)} MB answer, ${rounds} rounds (medians)`);
  console.log(`  count shown ${median(countMs).toFixed(0)} ms after the last key (target <= ${COUNT_TARGET_MS} ms)`);
  console.log(`  every hit listed ${median(listedMs).toFixed(0)} ms after the last key; bare fetch + r.json() of the same bytes ${median(floorMs).toFixed(0)} ms`);
  console.log(`  longest main-thread task ${median(taskMs).toFixed(0)} ms (max ${Math.max(...taskMs).toFixed(0)}; target < ${TASK_TARGET_MS} ms)`);
  const name = `palette_search: ${MANY} hits`;
  reportFigure({ figure: `${name}, count shown after the last key`, unit: "ms", product: median(countMs), targetValue: COUNT_TARGET_MS });
  reportFigure({ figure: `${name}, every hit listed after the last key (with the 180 ms pause) beside bare fetch + r.json()`, unit: "ms", product: median(listedMs), floor: median(floorMs) });
  reportFigure({ figure: `${name}, longest main-thread task`, unit: "ms", product: median(taskMs), targetValue: TASK_TARGET_MS });
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (browser) await browser.close();
  if (bare) bare.close();
  serve.process.kill("SIGTERM");
  await serve.exited;
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
