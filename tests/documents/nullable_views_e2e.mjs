// End-to-end: the timeline and anomaly views in Debian's Chromium against
// `kestrelmound --serve` on a fresh home, over a case whose rows hold a NULL
// in every column the schema lets be NULL (as an older database, a model job
// or a re-transcription that deleted a block leaves them), and whose anomaly
// cites its evidence as arrays of four values. Every event and every finding
// is shown, with its cited passages.
//   node nullable_views_e2e.mjs <path to kestrelmound>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

import { checks, startServe, repoRoot, programArgument, openApp, invokeOk as ok, screenshot as shot } from "../test_support/serve_host.mjs";

const exe = programArgument("node nullable_views_e2e.mjs <kestrelmound>");

const work = mkdtempSync(join(tmpdir(), "km-nullable-views-e2e-"));
const home = join(work, "home");
const vault = join(work, "vault");
for (const d of [home, vault]) mkdirSync(d, { recursive: true });
for (const k of ["KESTRELMOUND_DB_PATH", "XDG_DATA_HOME", "DISPLAY"]) delete process.env[k];
const serve = startServe(exe, { HOME: home, KESTRELMOUND_VAULT_ROOT: vault });
const { check, session } = checks();
const python = join(repoRoot, "resources", "runtime", ".venv", "bin", "python");


// Rows as other writers leave them: each nullable column NULL in one row.
const ROWS = `
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
case = sys.argv[2]
c.executescript("PRAGMA foreign_keys = ON;")
c.execute("INSERT INTO documents (id, case_id, doc_title, doc_type) VALUES ('doc_n1', ?, NULL, NULL)", (case,))
c.execute("INSERT INTO documents (id, case_id, doc_title, doc_type) VALUES ('doc_n2', ?, '借款合同', 'contract')", (case,))
c.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num, image_rel_path, width, height, orientation) "
          "VALUES ('pg_n2', ?, 'doc_n2', 1, NULL, NULL, NULL, NULL)", (case,))
c.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, block_type, content_text) "
          "VALUES ('blk_n2', ?, 'doc_n2', 'pg_n2', 1, NULL, '出借人张三')", (case,))
events = [
    # id, doc, block, date_sort, precision, title, summary, type, persons
    ("ev_full", "doc_n2", "blk_n2", "2024-03-05", "day", "签订借款合同", "双方签约", "contract", '["张三"]'),
    ("ev_noblock", "doc_n2", None, "2024-03-08", "day", "交付借款", None, None, None),
    ("ev_noprec", None, None, "2024-04-01", None, "催告还款", None, None, None),
    ("ev_notitle", "doc_n1", None, "2024-05-01", "month", None, None, None, None),
    ("ev_nodate", None, None, None, None, "起诉", None, None, None),
]
for e in events:
    c.execute("INSERT INTO entities_events (id, case_id, doc_id, block_id, event_date_sort, date_precision, "
              "event_title, event_summary, event_type, involved_persons) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              (e[0], case) + e[1:])
c.execute("INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES ('st_n', ?, 'doc_n2', NULL)", (case,))
c.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('per_n', ?, NULL, 'plaintiff')", (case,))
c.execute("INSERT INTO pending_verifications (id, case_id, doc_id, page_id, item_category, prompt_message) "
          "VALUES ('pv_n', ?, 'doc_n2', 'pg_n2', NULL, NULL)", (case,))
c.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, evidence_refs_json, "
          "lawyer_note, created_at, updated_at) VALUES ('an_arrays', ?, 'amount_mismatch', 'high', '借款金额不一致', "
          "'合同与转账金额不同', ?, NULL, NULL, NULL)",
          (case, '[["doc_n2", "借款合同", 1, "出借人张三"], ["doc_n2", "借款合同", 1, "人民币伍万元"]]'))
c.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, severity, title, description, lawyer_note, "
          "created_at, updated_at) VALUES ('an_plain', ?, 'evidence_gap', 'low', '缺少收条', '未见收款凭证', NULL, NULL, NULL)",
          (case,))
c.commit()
`;

await session(serve, async (browser, url) => {
  const { page, pageErrors } = await openApp(browser, url);
  const made = await ok(page, "create_case", {
    name: "张三诉李四借贷纠纷", caseNumber: null, securityLevel: "local_only", practiceArea: "civil", clientSide: "plaintiff",
    filingProfile: null, sourceDir: null, groupName: null, trialStage: null, trialStageSource: null, clientPartyRole: null,
  });
  const caseId = made.id;
  execFileSync(python, ["-c", ROWS, (await ok(page, "get_settings")).db_path, caseId]);
  await page.reload();
  await page.waitForSelector("#km-frame[data-loaded='1']", { timeout: 15000 });

  await check("the back end reads every row, each NULL as empty", async () => {
    const events = await ok(page, "get_case_timeline", { caseId, eventType: null, personName: null });
    assert.deepEqual(events.map((e) => e.id).sort(), ["ev_full", "ev_noblock", "ev_nodate", "ev_noprec", "ev_notitle"]);
    assert.equal(events.find((e) => e.id === "ev_noblock").block_id, "");
    const overview = await ok(page, "get_case_overview", { caseId });
    assert.equal(overview.stamps.length, 1);
    assert.equal(overview.persons.length, 1);
    assert.equal((await ok(page, "list_documents", { caseId })).length, 2);
  });

  await check("the timeline shows every event, those with NULLs too", async () => {
    await page.click("#km-rail [data-view='timeline']");
    await page.waitForFunction(() => document.querySelectorAll("#km-timeline [data-event]").length >= 5, null, { timeout: 30000 });
    const shown = await page.$$eval("#km-timeline [data-event]", (ls) => ls.map((l) => l.getAttribute("data-event")).sort());
    assert.deepEqual(shown, ["ev_full", "ev_noblock", "ev_nodate", "ev_noprec", "ev_notitle"]);
    assert.match(await page.locator("#km-timeline [data-event='ev_noblock']").innerText(), /交付借款/);
    await shot(page, "nullable-timeline");
  });

  await check("the anomaly view lists both findings and cites the evidence stored as arrays", async () => {
    await page.click("#km-rail [data-view='anomalies']");
    await page.waitForFunction(() => document.querySelectorAll("#km-anomaly-list [data-anomaly]").length >= 2, null, { timeout: 30000 });
    await page.click("#km-anomaly-list [data-anomaly='an_arrays']");
    await page.waitForFunction(() => document.querySelectorAll("#km-anomaly-refs [data-ref]").length === 2, null, { timeout: 10000 });
    assert.match(await page.locator("#km-anomaly-refs").innerText(), /人民币伍万元/);
    await shot(page, "nullable-anomalies");
  });

  await check("no page errors", async () => assert.deepEqual(pageErrors, []));
}, { work });
