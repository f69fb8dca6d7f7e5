// The browser-host side of the end-to-end scripts: start `kestrelmound
// --serve` with the environment a script gives, wait for its "serving" line,
// launch the browser, and tally named checks into TAP-like lines and an exit
// code. Shared by the frame and page scripts so both start and judge the
// program the same way.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

/** The repository's root folder. */
export const repoRoot = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

/** Chromium's driver from the front end's own playwright-core (never a downloaded browser). */
export function playwrightChromium() {
  return createRequire(join(repoRoot, "frontend", "package.json"))("playwright-core").chromium;
}

/** The program named as the script's first argument; without one, the usage line and exit status 2. */
export function programArgument(usage) {
  const exe = process.argv[2];
  if (!exe) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return exe;
}

/** A new temporary folder holding an empty `home`, with the variables that would lead the program to another vault,
 *  database or display cleared (`keep` names those a script sets itself). */
export function freshHome(prefix, keep = []) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const home = join(work, "home");
  mkdirSync(home, { recursive: true });
  for (const k of ["KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) {
    if (!keep.includes(k)) delete process.env[k];
  }
  return { work, home };
}

// Returns the running program with `exited` (a promise of its code and
// signal) and `url()` (a promise of the page address, rejected after 30 s or
// when the program ends first). `env` is added to this process's environment.
// A fresh vault starts with the quick start guide marked completed, so the
// guide's first-run window does not cover the page a script drives; a script
// about the guide passes `{ firstRunGuide: true }`.
export function startServe(exe, env, { firstRunGuide = false } = {}) {
  if (!firstRunGuide) skipFirstRunGuide(env);
  const server = spawn(exe, ["--serve"], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
  // However this script ends (an uncaught error too), the program ends with
  // it: one left behind holds the test runner's output open for ever.
  const leftBehind = () => server.exitCode === null && server.signalCode === null && server.kill("SIGKILL");
  process.on("exit", leftBehind);
  server.on("exit", () => process.off("exit", leftBehind));
  const url = () =>
    new Promise((resolve, reject) => {
      let out = "";
      const timer = setTimeout(() => reject(new Error("no 'serving' line within 30 s: " + out)), 30000);
      server.stdout.on("data", (chunk) => {
        out += chunk;
        const m = out.match(/^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)$/m);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      server.on("exit", () => reject(new Error("kestrelmound --serve ended early: " + out)));
    });
  return { process: server, exited, url };
}

// Returns Debian's Chromium, headless and kept off the network, launched
// through the playwright-core `chromium` the script loaded.
export function launchChromium(chromium) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    chromiumSandbox: false,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// Opens the served page in a new tab of `browser` and waits until the frame
// has loaded; `pageErrors` collects the page's uncaught errors for the
// test's last check.
export async function openApp(browser, url, viewport = { width: 1440, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
  return { page, pageErrors };
}

// Makes every page of `context` keep its EventSource objects in
// window.__kmSources, so a script can play a host event (a file drop) onto
// the stream the page listens to.
export function keepEventSources(context) {
  return context.addInitScript(() => {
    const Original = window.EventSource;
    window.__kmSources = [];
    window.EventSource = class extends Original {
      constructor(...a) {
        super(...a);
        window.__kmSources.push(this);
      }
    };
  });
}

// Answers the page's open dialog (`__km.dialog.open`, folders and files)
// with answer() instead of a window; returns the list that collects each
// request's arguments.
export async function answerOpenDialog(page, answer) {
  const calls = [];
  await page.route("**/__km/invoke/__km.dialog.open", async (r) => {
    calls.push(JSON.parse(r.request().postData() || "{}"));
    await r.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: answer() }) });
  });
  return calls;
}

// Calls a back-end command from the page as the front end does: {ok: answer}
// or {err: text}.
export const invoke = (page, name, args = {}) =>
  page.evaluate(([n, a]) => window.__km_host__.invoke(n, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })), [name, args]);

// Calls a back-end command from the page and returns its answer; an error
// answer fails the check with the command's name and text.
export async function invokeOk(page, name, args) {
  const r = await invoke(page, name, args);
  if (!("ok" in r)) throw new Error(`${name}: ${r.err}`);
  return r.ok;
}

// Saves a screenshot for a person to look at, when KM_SHOTS names a folder.
export async function screenshot(page, name, { fullPage = false } = {}) {
  if (process.env.KM_SHOTS) await page.screenshot({ path: join(process.env.KM_SHOTS, `${name}.png`), fullPage });
}

/** Polls `probe` every 250 ms until it returns a truthy value; fails after `ms`. */
export async function until(what, probe, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Makes a case bound to the folder `dir` through the back end, then reloads
// the page until the top bar names it; returns the case.
export async function createCaseFromFolder(page, name, dir) {
  const made = await page.evaluate(([n, d]) =>
    window.__km_host__.invoke("create_case", {
      name: n, caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
      filingProfile: null, sourceDir: d, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
    }), [name, dir]);
  await page.reload();
  await page.waitForFunction((n) => document.querySelector("#km-top-bar")?.textContent?.includes(n), made.name, { timeout: 15000 });
  return made;
}

// In the open import dialog: waits for its `count` listed files, imports
// them to the end (within `timeout` ms) and closes the dialog.
export async function importListed(page, count, timeout) {
  await page.waitForFunction((n) => document.querySelectorAll("#km-import-list [data-item-id]").length === n, count, { timeout: 60000 });
  await page.click("#km-import-start");
  await page.waitForFunction((n) => document.querySelector("#km-import-progress-text")?.textContent === `转录进度：${n}/${n} 份已完成`, count, { timeout });
  await page.waitForSelector("#km-import-stop", { state: "detached", timeout: 60000 });
  await page.click("#km-import-close");
}

// Named checks: each prints "ok - name" or "not ok - name" with its stack.
// `session` is the frame of a whole script: the browser, the checks in it,
// and the clean-up that runs whatever happened.
export function checks() {
  const results = [];
  const tally = {
    async check(name, fn) {
      try {
        await fn();
        results.push([name, true]);
        console.log(`ok - ${name}`);
      } catch (e) {
        results.push([name, false]);
        console.log(`not ok - ${name}\n  ${String(e && e.stack ? e.stack : e).split("\n").join("\n  ")}`);
      }
    },
    // Counts a failure outside any check (the setup threw).
    setupFailed(e) {
      results.push(["setup", false]);
      console.log(`not ok - setup\n  ${e && e.stack ? e.stack : e}`);
    },
    // Stops the program with SIGTERM; a stop other than a clean exit fails.
    async stop(serve) {
      serve.process.kill("SIGTERM");
      const { code, signal } = await serve.exited;
      if (code !== 0) {
        results.push(["clean exit on SIGTERM", false]);
        console.log(`not ok - kestrelmound --serve ended with ${code ?? signal}`);
      }
    },
    // Prints the tally and ends this process: 1 when any check failed.
    finish() {
      const failed = results.filter(([, ok]) => !ok).length;
      console.log(`${results.length - failed} passed, ${failed} failed`);
      process.exit(failed ? 1 : 0);
    },
    // Runs body(browser, url) in Debian's headless Chromium against the
    // started program `serve`; a throw outside a check counts as the setup
    // failing. Then, whatever happened: closes the browser, stops the program,
    // runs `after` (the script's own stand-ins), removes `work` when given,
    // and ends this process with the tally.
    async session(serve, body, { work, after } = {}) {
      let browser;
      try {
        const url = await serve.url();
        browser = await launchChromium(playwrightChromium());
        await body(browser, url);
      } catch (e) {
        tally.setupFailed(e);
      } finally {
        await browser?.close();
        await tally.stop(serve);
        await after?.();
        if (work) rmSync(work, { recursive: true, force: true });
        tally.finish();
      }
    },
  };
  return tally;
}

// The vault the program will use for `env` (its own variable, else the
// per-user default under HOME) gets a settings file saying the guide was
// completed, when it has none yet. The file's name and the default folder
// match the back end's settings file and per-user vault.
function skipFirstRunGuide(given) {
  const env = { ...process.env, ...given };
  const home = env.HOME;
  if (!home && !env.KESTRELMOUND_VAULT_ROOT) return;
  const data = env.XDG_DATA_HOME || join(home, ".local", "share");
  const vault = env.KESTRELMOUND_VAULT_ROOT || join(data, "KestrelmoundVault");
  const file = join(vault, ".deepseek.secret.json");
  if (existsSync(file)) return;
  mkdirSync(vault, { recursive: true });
  writeFileSync(file, JSON.stringify({ onboarding_completed: true }, null, 2));
}
