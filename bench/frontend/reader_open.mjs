// Benchmark: from clicking a content-search hit to the reader showing the
// hit's 300 dpi page image (decoded) and its transcript with the term
// marked, in Debian's Chromium against `kestrelmound --serve` on a fresh
// home. Two scanned Chinese documents are imported with our real engines;
// the lawyer's search finds a term on both, and the clicks alternate
// between the two hits, so each one opens another document's page.
// Target: under 300 ms on this machine, reported as measured.
//   node reader_open.mjs <path to kestrelmound> [rounds]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { launchChromium, startServe, createCaseFromFolder, importListed, playwrightChromium, programArgument, repoRoot as root } from "../../tests/test_support/serve_host.mjs";
import { reportFigure } from "./figures.mjs";

const chromium = playwrightChromium();

const exe = programArgument("node reader_open.mjs <kestrelmound> [rounds]");
const rounds = Number(process.argv[3] ?? 20);
const TARGET_MS = 300;

const work = mkdtempSync(join(tmpdir(), "km-bench-reader-"));
const home = join(work, "home");
const project = join(work, "项目");
mkdirSync(home, { recursive: true });
mkdirSync(project, { recursive: true });
for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];

const python = join(root, "resources", "runtime", ".venv", "bin", "python");
execFileSync(python, ["-c", `
import io, sys, fitz
from PIL import Image, ImageDraw, ImageFont
font = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
for path, who in zip(sys.argv[1:], ["王五", "赵六"]):
    page = Image.new("L", (2480, 3508), 255)  # A4 at 300 dpi
    draw = ImageDraw.Draw(page)
    draw.text((900, 260), "借款合同", font=ImageFont.truetype(font, 110), fill=0)
    for i in range(12):
        draw.text((240, 700 + i * 180), "第%d条 出借人%s按约定交付借款人民币捌万元整。" % (i + 1, who), font=ImageFont.truetype(font, 56), fill=0)
    buf = io.BytesIO()
    page.save(buf, format="PNG")
    d = fitz.open()
    d.new_page(width=595, height=842).insert_image(fitz.Rect(0, 0, 595, 842), stream=buf.getvalue())
    d.save(path)
`, join(project, "借款合同甲.pdf"), join(project, "借款合同乙.pdf")]);

const serve = startServe(exe, { HOME: home });
let browser;
let failed = false;
try {
  const url = await serve.url();
  browser = await launchChromium(chromium);
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const made = await createCaseFromFolder(page, "基准案件", project);
  await page.click("#km-import-scan");
  await importListed(page, 2, 300000);
  await page.waitForFunction(() => document.querySelectorAll("#km-sidebar [data-doc-id]").length === 2, null, { timeout: 30000 });

  await page.click("[data-scope-tab='content']");
  await page.fill("#km-sidebar-search", "人民币");
  await page.waitForFunction(() => new Set([...document.querySelectorAll("#km-sidebar-hits [data-hit-doc]")].map((h) => h.dataset.hitDoc)).size === 2, null, { timeout: 30000 });
  const hitDocs = await page.$$eval("#km-sidebar-hits [data-hit-doc]", (hs) => [...new Set(hs.map((h) => h.dataset.hitDoc))]);
  // Each hit's page image path: the reader shows it only once that page is its own.
  const paths = {};
  for (const d of hitDocs) {
    const seq = Number(await page.$eval(`#km-sidebar-hits [data-hit-doc='${d}']`, (h) => h.dataset.hitPage));
    const p = await page.evaluate(([caseId, docId, n]) => window.__km_host__.invoke("get_document_page", { caseId, docId, seqPageNum: n }), [made.id, d, seq]);
    paths[d] = p.image_rel_path;
  }

  // In the page: the time from the click to the first frame in which the
  // hit's document shows its decoded page image and the marked transcript.
  const timeOpen = (docId) =>
    page.evaluate(
      ([id, path]) =>
        new Promise((resolve, reject) => {
          const hit = document.querySelector(`#km-sidebar-hits [data-hit-doc='${id}']`);
          if (!hit) return reject(new Error("no hit for " + id));
          const deadline = performance.now() + 15000;
          const shown = () => {
            if (document.querySelector("#km-main")?.dataset.openDoc !== id) return false;
            const img = document.querySelector("#km-scan img");
            if (!img || img.dataset.imagePath !== path || !img.complete || img.naturalWidth === 0) return false;
            return document.querySelector("#km-transcript mark[data-km-hit]") !== null;
          };
          const t0 = performance.now();
          hit.click();
          const poll = () => {
            if (shown()) {
              const img = document.querySelector("#km-scan img");
              img.decode().then(() => resolve({ ms: performance.now() - t0, width: img.naturalWidth }), reject);
            } else if (performance.now() > deadline) reject(new Error("the page did not show within 15 s"));
            else requestAnimationFrame(poll);
          };
          requestAnimationFrame(poll);
        }),
      [docId, paths[docId]],
    );

  // One warm-up open of each document, then the measured rounds.
  const measure = async (label) => {
    for (const d of hitDocs) await timeOpen(d);
    const times = [];
    let width = 0;
    for (let i = 0; i < rounds; i++) {
      const r = await timeOpen(hitDocs[i % 2]);
      times.push(r.ms);
      width = r.width;
    }
    times.sort((a, b) => a - b);
    const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
    console.log(`reader_open (${label}): search hit click to ${width} px wide page image + marked transcript, ${rounds} rounds`);
    console.log(`  min ${times[0].toFixed(1)} ms  median ${q(0.5).toFixed(1)} ms  p90 ${q(0.9).toFixed(1)} ms  max ${times.at(-1).toFixed(1)} ms  (target < ${TARGET_MS} ms: ${q(0.5) < TARGET_MS ? "met" : "missed"})`);
    reportFigure({ figure: `reader_open: search hit to the shown ${width} px page and transcript (median, ${label})`, unit: "ms", product: q(0.5), targetValue: TARGET_MS });
  };
  await measure("as served");

  // The two answers the reader waits for, asked for bare from the page: what
  // of the figure above is the host's, not the reader's.
  const bare = await page.evaluate(async ([caseId, docs, n]) => {
    const inv = (c, a) => window.__km_host__.invoke(c, a);
    const pageMs = [];
    const imageMs = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const p = await inv("get_document_page", { caseId, docId: docs[i % docs.length], seqPageNum: 1 });
      const t1 = performance.now();
      await inv("read_page_image_data_url", { imageRelPath: p.image_rel_path });
      imageMs.push(performance.now() - t1);
      pageMs.push(t1 - t0);
    }
    const med = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return { page: med(pageMs), image: med(imageMs) };
  }, [made.id, hitDocs, Math.max(4, Math.min(rounds, 10))]);
  console.log(`  of which the host's answers, asked bare: get_document_page median ${bare.page.toFixed(1)} ms, read_page_image_data_url median ${bare.image.toFixed(1)} ms`);
} catch (e) {
  failed = true;
  console.error(`reader_open failed: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser?.close();
  serve.process.kill("SIGTERM");
  await serve.exited;
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
