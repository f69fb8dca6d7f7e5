// End-to-end: court and meeting mode in Debian's Chromium against
// `kestrelmound --serve` on a fresh home, with our real live worker over the
// test acoustic pack (tests/court/make_test_pack.sh) and a microphone that
// ALSA feeds from a file of spoken sentences (espeak-ng). A meeting produces
// transcript lines, gets a role and a star, is saved on its own, and leaves
// through "生成并打开 Word《会谈笔录》" with a Word file python3-docx opens,
// handed to the opener once, beside its MP3; a hearing is filed as Markdown
// and leaves no audio file anywhere.
//   node court_e2e.mjs <path to kestrelmound> [<acoustic pack folder>]
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, freshHome, invoke, openApp } from "../test_support/serve_host.mjs";
import { courtTestPack, fileMicrophone } from "../test_support/court_host.mjs";

const root = repoRoot;

const exe = programArgument("node court_e2e.mjs <kestrelmound> [<acoustic pack>]");
const python = join(root, "resources", "runtime", ".venv", "bin", "python");
const { work, home } = freshHome("km-court-e2e-");
const { check, finish, session } = checks();

const pack = courtTestPack(process.argv[3], work);
// Spoken sentences of the pack's grammar.
fileMicrophone(home, work, ["the court will now hear the case of smith against jones", "please state your name for the record", "the witness may step down"]);

// The word processor: records each file it is asked to open.
const opened = join(work, "opened.txt");
const opener = join(work, "open-program");
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });

const project = join(work, "张三诉李四项目");
mkdirSync(join(project, "09_庭审记录"), { recursive: true });
mkdirSync(join(project, "会谈笔录"), { recursive: true });

// The program's own temporary folder, so what it leaves there can be told apart from other programs' files.
const serveTmp = join(work, "tmp");
mkdirSync(serveTmp, { recursive: true });
const serve = startServe(exe, { HOME: home, TMPDIR: serveTmp, KESTRELMOUND_OPEN_PROGRAM: opener });

/** Every regular file under `roots`, by path, with its size (a file of any name may hold sound); unreadable folders are passed over. */
function snapshot(roots) {
  const out = new Map();
  const walk = (d) => {
    let names = [];
    try {
      names = readdirSync(d);
    } catch {
      return;
    }
    for (const n of names) {
      const p = join(d, n);
      let s;
      try {
        s = lstatSync(p);
      } catch {
        continue;
      }
      if (s.isDirectory()) walk(p);
      else if (s.isFile()) out.set(p, s.size);
    }
  };
  for (const r of roots) walk(r);
  return out;
}

/** Every file under `dir` whose name ends in one of `exts`, sorted. */
const filesUnder = (dir, exts) =>
  [...snapshot([dir]).keys()].filter((p) => exts.some((e) => p.toLowerCase().endsWith(e))).sort();

/** The database's own files (the case database and its journal), which any session changes. */
const isDatabaseFile = (p) => /\.(db|sqlite3?)(-wal|-shm|-journal)?$/.test(p);

await session(serve, async (browser, url) => {
  const { page, pageErrors } = await openApp(browser, url);
  const made = await invoke(page, "create_case", {
    name: "张三诉李四", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: project, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  assert.ok(made.ok, JSON.stringify(made));
  const { vault_root: vault } = (await invoke(page, "get_settings")).ok;
  const modelsDir = (await invoke(page, "get_court_models_status")).ok.models_dir;
  cpSync(pack, join(modelsDir, "acoustic_v2"), { recursive: true });
  // The test runs on someone's desktop: the session must neither mute its
  // real speakers nor hold a keep-awake lock there.
  const confirmed = await invoke(page, "update_settings", {
    payload: { court_enabled_confirmed: true, court_auto_mute: false, court_prevent_sleep: false },
  });
  assert.ok(confirmed.ok, JSON.stringify(confirmed));
  assert.equal(confirmed.ok.court_auto_mute, false, JSON.stringify(confirmed.ok));
  assert.equal(confirmed.ok.court_prevent_sleep, false, JSON.stringify(confirmed.ok));
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  const audioBefore = [...filesUnder(vault, [".wav", ".mp3"]), ...filesUnder(project, [".wav", ".mp3"]), ...filesUnder(home, [".wav", ".mp3"])];

  await check("a meeting transcribes the microphone, takes a role and a star, and saves itself", async () => {
    await page.click("#km-meeting-button");
    await page.waitForSelector("#km-court-overlay[data-mode='meeting']", { timeout: 10000 });
    await page.waitForSelector("#km-court-lines [data-utterance]", { timeout: 90000 });
    if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, "meeting-lines.png") });
    const text = await page.locator("#km-court-lines").innerText();
    assert.match(text, /court|witness|name|record|smith|jones/i);
    // The first voice takes the lawyer's role from its prompt row.
    await page.click("#km-court-role-prompts [data-role-choice='our_side']");
    await page.waitForFunction(() => [...document.querySelectorAll("#km-court-lines [data-line-speaker]")].some((b) => b.textContent === "承办律师"), null, { timeout: 5000 });
    const first = await page.locator("#km-court-lines [data-utterance]").first().getAttribute("data-utterance");
    await page.hover(`[data-utterance='${first}']`);
    await page.click(`[data-star='${first}']`);
    await page.waitForSelector(`[data-utterance='${first}'][data-starred='1']`);
    await page.waitForFunction(() => document.querySelector("#km-court-overlay")?.dataset.savedPath, null, { timeout: 20000 });
    const saved = await page.getAttribute("#km-court-overlay", "data-saved-path");
    assert.ok(existsSync(saved), saved);
    assert.match(readFileSync(saved, "utf8"), /^# 《张三诉李四》当事人会谈记录/);
    const recording = await page.getAttribute("#km-court-overlay", "data-recording-path");
    assert.match(recording ?? "", /会谈录音_\d{8}_\d{4}_张三诉李四.*\.mp3$/);
  });

  await check("finishing the meeting writes Word minutes beside the record and its MP3 and opens them once", async () => {
    const recording = await page.getAttribute("#km-court-overlay", "data-recording-path");
    await page.click("#km-court-finish");
    await page.waitForSelector("#km-court-exit", { timeout: 5000 });
    assert.match(await page.locator("#km-court-record-preview").innerText(), /\[重点\]/);
    if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, "meeting-exit.png") });
    await page.click("#km-court-save-exit");
    await page.waitForSelector("#km-court-overlay", { state: "detached", timeout: 60000 });
    const docs = filesUnder(project, [".docx"]).concat(filesUnder(vault, [".docx"]));
    assert.equal(docs.length, 1, JSON.stringify(docs));
    assert.match(docs[0], /会谈笔录_\d{8}_\d{4}_张三诉李四.*\.docx$/);
    const paragraphs = execFileSync(python, ["-c", "import sys, docx; print(len(docx.Document(sys.argv[1]).paragraphs))", docs[0]], { encoding: "utf8" });
    assert.ok(Number(paragraphs) > 0);
    assert.deepEqual(readFileSync(opened, "utf8").trim().split("\n"), [docs[0]]);
    assert.ok(recording && existsSync(recording) && statSync(recording).size > 0, `the recording stays: ${recording}`);
  });

  await check("a hearing is filed as its Markdown record and leaves no audio file anywhere", async () => {
    const audioAfterMeeting = [...filesUnder(vault, [".wav", ".mp3"]), ...filesUnder(project, [".wav", ".mp3"]), ...filesUnder(home, [".wav", ".mp3"])];
    const roots = [vault, project, home, serveTmp];
    const filesBefore = snapshot(roots);
    await page.click("#km-court-button");
    await page.waitForSelector("#km-court-overlay[data-mode='court']", { timeout: 10000 });
    await page.waitForSelector("#km-court-lines [data-utterance]", { timeout: 90000 });
    // The worker of a hearing is given no recording and no address to reach.
    const status = (await invoke(page, "get_court_live_session_status")).ok;
    assert.equal(status.session_mode, "court");
    assert.equal(status.recording_wav_path, null);
    assert.equal(status.llm_endpoint, null);
    assert.equal(status.recorded_bytes, 0);
    await page.click("#km-court-finish");
    await page.waitForSelector("#km-court-exit", { timeout: 5000 });
    await page.waitForSelector("#km-court-saved", { timeout: 20000 });
    await page.click("#km-court-save-exit");
    await page.waitForSelector("#km-court-overlay", { state: "detached", timeout: 30000 });
    const records = filesUnder(project, [".md"]).filter((p) => p.includes("庭审记录_"));
    assert.equal(records.length, 1, JSON.stringify(records));
    assert.match(readFileSync(records[0], "utf8"), /^# 《张三诉李四》庭审记录与复盘/);
    const audioNow = [...filesUnder(vault, [".wav", ".mp3"]), ...filesUnder(project, [".wav", ".mp3"]), ...filesUnder(home, [".wav", ".mp3"])];
    assert.deepEqual(audioNow, audioAfterMeeting, "the hearing wrote no audio file");
    // Whatever its name: the hearing's only new file is its Markdown record.
    const appeared = [...snapshot(roots).keys()].filter((p) => !filesBefore.has(p) && !isDatabaseFile(p));
    assert.deepEqual(appeared, records, "the hearing left no file but its record");
    assert.equal(audioAfterMeeting.length, audioBefore.length + 1, "only the meeting's MP3 was written");
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
