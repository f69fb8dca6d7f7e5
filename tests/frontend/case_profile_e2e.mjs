// End-to-end: the case profile and the fund ledger of a loan case, in
// Debian's Chromium against `kestrelmound --serve` on a fresh home. A civil
// case gets a complaint and a two-page judgment (PDFs with a Chinese text
// layer) and a 200-row bank statement workbook, imported with our engines.
// The overview's ledger is the statement (its sums, 200 rows, none from the
// pleadings' prose), the timeline holds only the notable transfers, and the
// profile's bench and clerk, agents with their firms, court and addresses
// with their pages, trial stage and the loan's key elements are shown, in
// Chinese, English and Japanese, also after a restart of the program.
//   node case_profile_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { checks, launchChromium, startServe, repoRoot, playwrightChromium, programArgument, openApp, invokeOk as ok, screenshot } from "../test_support/serve_host.mjs";

const chromium = playwrightChromium();
const exe = programArgument("node case_profile_e2e.mjs <kestrelmound>");

const work = mkdtempSync(join(tmpdir(), "km-case-profile-e2e-"));
const home = join(work, "home");
const vault = join(work, "vault");
const files = join(work, "files");
for (const d of [home, vault, files]) mkdirSync(d, { recursive: true });
for (const k of ["KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const { check, setupFailed, stop, finish } = checks();
const python = join(repoRoot, "resources", "runtime", ".venv", "bin", "python");

// The files, from the runtime tests' loan case: its texts as PDF pages, its
// statement rows as a workbook with title rows, a heading and a sum row.
const sums = JSON.parse(execFileSync(python, ["-c", `
import json, sys, fitz, openpyxl
from analysis import loan_case
out = sys.argv[1]

def pdf(name, pages):
    d = fitz.open()
    for blocks in pages:
        p = d.new_page(width=595, height=842)
        y = 60
        for text in blocks:
            for line in text.split("\\n"):
                while line:
                    # Wrapped as a typesetter would: never inside a number.
                    cut = min(38, len(line))
                    while 0 < cut < len(line) and (line[cut].isdigit() or line[cut] in ",.%") and (line[cut - 1].isdigit() or line[cut - 1] in ",."):
                        cut -= 1
                    p.insert_text((50, y), line[:cut], fontname="china-s", fontsize=11)
                    line, y = line[cut:], y + 18
            y += 6
    d.save(out + "/" + name)

pdf("民事起诉状.pdf", loan_case.COMPLAINT)
pdf("民事判决书.pdf", loan_case.JUDGMENT)
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "交易明细"
ws.append(["中国工商银行个人账户交易明细"])
ws.append(["户名：" + loan_case.HOLDER, "账号：" + loan_case.HOLDER_ACCOUNT])
ws.append(loan_case.HEADING)
balance = 50_000_000
for date, memo, party, account, income, expense in loan_case.statement_rows():
    balance += income - expense
    ws.append([date, memo, party, account, income / 100 if income else None, expense / 100 if expense else None, balance / 100])
income, expense = loan_case.statement_sums()
ws.append(["合计", None, None, None, income / 100, expense / 100, None])
wb.save(out + "/银行流水.xlsx")
print(json.dumps({"income": income, "expense": expense}))
`, files], { env: { ...process.env, PYTHONPATH: join(repoRoot, "tests", "runtime", "python") + ":" + join(repoRoot, "resources", "runtime") } }).toString());
const ledgerTotal = sums.income + sums.expense;
const yuan = (cents) => `¥${(cents / 100).toLocaleString("zh-CN", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;

const text = (page, sel) => page.locator(sel).innerText();
const rail = (page, view) => page.click(`#km-rail [data-view='${view}']`);
const shot = (page, name) => screenshot(page, name, { fullPage: true });
const openOverview = async (page) => {
  await rail(page, "overview");
  await page.waitForSelector("#km-overview[data-loading='0']", { timeout: 60000 });
  await page.waitForSelector("#km-key-elements [data-key='loan_principal']", { timeout: 60000 });
};
const setLang = async (page, lang) => {
  await page.click("#km-lang-button");
  await page.click(`[data-lang='${lang}']`);
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
};

let browser;
let serve;
try {
  serve = startServe(exe, { HOME: home, KESTRELMOUND_VAULT_ROOT: vault });
  let url = await serve.url();
  browser = await launchChromium(chromium);
  const { page, pageErrors } = await openApp(browser, url);

  const made = await ok(page, "create_case", {
    name: "张三诉李四民间借贷", caseNumber: null, securityLevel: "local_only", practiceArea: "general", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  const caseId = made.id;
  const names = ["民事起诉状.pdf", "民事判决书.pdf", "银行流水.xlsx"];
  const items = names.map((n) => ({ item_id: null, pdf_path: join(files, n), pages: null, replace: null }));
  await ok(page, "start_batch_import", { req: { case_id: caseId, resume: null, items } });
  const deadline = Date.now() + 240000;
  let overview = { transactions: [], documents: [] };
  while (overview.documents.length < 3 || overview.transactions.length < 200) {
    assert.ok(Date.now() < deadline, "the three files imported and extracted within 240 s: " + JSON.stringify(overview.documents));
    await new Promise((r) => setTimeout(r, 1000));
    overview = await ok(page, "get_case_overview", { caseId });
  }
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  await check("the ledger is the bank statement: its 200 rows and its sums, none from the pleadings", async () => {
    const statement = overview.documents.find((d) => d.doc_title.includes("银行流水"));
    assert.equal(overview.transactions.length, 200);
    assert.equal(overview.total_finance_cents, ledgerTotal);
    assert.ok(overview.transactions.every((t) => t.doc_id === statement.doc_id && t.payer_name && t.payee_name && t.trans_date));
    const named = overview.transactions.find((t) => t.trans_date === "2023-03-06");
    assert.deepEqual([named.payer_name, named.payer_account, named.payee_name, named.amount_cents], ["张三", "6222020200112233", "李四", 10000000]);
    await openOverview(page);
    const cards = await text(page, "#km-stat-cards");
    assert.ok(cards.includes(yuan(ledgerTotal)), cards);
    assert.match(cards, /共 200 笔/);
    await page.click("#km-ledgers [data-tab='finance']");
    assert.match(await text(page, "#km-funds"), /6222020200112233/);
    await shot(page, "profile-zh-funds");
  });

  await check("the timeline holds the notable transfers, not the statement's rows", async () => {
    const statement = overview.documents.find((d) => d.doc_title.includes("银行流水"));
    const events = await ok(page, "get_case_timeline", { caseId, eventType: null, personName: null });
    const fromStatement = events.filter((e) => e.doc_id === statement.doc_id);
    assert.ok(fromStatement.length >= 3 && fromStatement.length <= 17, JSON.stringify(fromStatement.map((e) => e.event_title)));
    assert.ok(fromStatement.some((e) => e.event_title === "张三向李四转账¥100,000.00"), JSON.stringify(fromStatement));
  });

  const profileShown = async (lang) => {
    await openOverview(page);
    await page.click("#km-ledgers [data-tab='all']");
    const elements = await text(page, "#km-key-elements");
    for (const name of ["陈明", "刘洋", "孙丽", "周静", "¥100,000.00", "年利率15%", "六个月", "2023-03-06", "2023-09-10", "民间借贷纠纷", "北京市朝阳区人民法院"])
      assert.ok(elements.includes(name), `${lang}: ${name} in ${elements}`);
    const titles = { zh: ["审判人员与书记员", "借款本金", "书记员", "诉请"], en: ["Bench & Clerks", "Loan Principal", "Clerk", "Claimed"], ja: ["裁判官・書記官", "貸付元本", "書記官", "請求"] }[lang];
    for (const t of titles) assert.ok(elements.includes(t), `${lang}: ${t} in ${elements}`);
    assert.match(await text(page, "#km-key-elements [data-key='court_name']"), /基层人民法院/);
    const counsel = await text(page, "#km-party-columns [data-column='third']");
    assert.ok(counsel.includes("王律") && counsel.includes("北京明理律师事务所"), counsel);
    assert.ok(counsel.includes("赵辩") && counsel.includes("上海正义律师事务所"), counsel);
    const places = await text(page, "#km-places");
    for (const p of ["北京市朝阳区人民法院", "北京市朝阳区建国路88号", "上海市浦东新区世纪大道100号", "P1"]) assert.ok(places.includes(p), `${lang}: ${p} in ${places}`);
    const stage = await text(page, "#km-stage-chip");
    assert.match(stage, { zh: /民事诉讼 · 两审终审 · 一审/, en: /Civil Litigation · Two-Tier Final · 1st Inst\./, ja: /民事訴訟・二審終審 · 第一審/ }[lang]);
    await shot(page, `profile-${lang}`);
  };

  await check("the overview shows the bench, counsel's firms, places, stage and the loan's elements in Chinese", () => profileShown("zh"));
  await check("the same in English", async () => {
    await setLang(page, "en");
    await profileShown("en");
  });
  await check("the same in Japanese", async () => {
    await setLang(page, "ja");
    await profileShown("ja");
  });

  await check("a judge's tag opens its page of the judgment in the preview", async () => {
    await page.locator("#km-key-elements [data-key='judges'] button", { hasText: "周静" }).click();
    await page.waitForSelector("#km-preview-slot", { state: "attached", timeout: 10000 });
    await page.keyboard.press("Escape");
    await page.waitForSelector("#km-preview-slot", { state: "detached", timeout: 5000 });
  });

  await check("after a restart the profile and the ledger are the same", async () => {
    const before = await ok(page, "get_case_profile", { caseId });
    serve.process.kill("SIGTERM");
    await serve.exited;
    serve = startServe(exe, { HOME: home, KESTRELMOUND_VAULT_ROOT: vault });
    url = await serve.url();
    await page.goto(url);
    await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });
    await ok(page, "start_case_analysis", { req: { case_id: caseId, action: "extract_rules", thinking: "disabled" } });
    const until = Date.now() + 60000;
    let after;
    do {
      await new Promise((r) => setTimeout(r, 1000));
      after = await ok(page, "get_case_overview", { caseId });
    } while (Date.now() < until && (after.transactions.length !== 200 || after.total_finance_cents !== ledgerTotal));
    assert.equal(after.total_finance_cents, ledgerTotal);
    const profile = await ok(page, "get_case_profile", { caseId });
    for (const k of ["judges", "agent_firms", "locations", "trial_system", "domain_fields"])
      assert.deepEqual(profile.profile[k], before.profile[k], k);
    await profileShown("ja");
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
} catch (e) {
  setupFailed(e);
} finally {
  if (browser) await browser.close();
  if (serve) await stop(serve);
}
finish();
