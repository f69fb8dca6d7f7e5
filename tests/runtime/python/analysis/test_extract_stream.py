"""extract as the analysis runner's step: the rules pass over an imported
case with its progress lines, and the model pass that leaves the lawyer's
persons and the rule events alone."""

import json
import unittest

from support import Vault, write_file
from run_fixture import make_run

from analysis.fake_model import FakeModel, config, first_page

PAGES = [["原告：张三，男，汉族。", "被告：李四，男，汉族。"],
         ["2023年3月5日，原告与被告签订借款合同。", "原告向被告转账支付人民币5万元。"]]


class ExtractStreamTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.execute("UPDATE cases SET security_level = 'local_only'")
        source = write_file(self.vault.root / "proj" / "起诉状.pdf", b"%PDF-1.4 complaint")
        run = make_run(self.vault.db.parent / "runs" / "c1" / "r1", source, PAGES)
        r = self.vault.run("ingest", "--case-id", "c1", "--output-dir", run, "--source-file", source)
        self.assertEqual(r.code, 0, r)
        self.doc_id = r.json["doc_id"]

    def query(self, sql, params=()):
        with self.vault.connect() as conn:
            return conn.execute(sql, params).fetchall()

    def test_rules_step_prints_progress_lines_only_and_reads_the_case(self):
        r = self.vault.run("extract", "--case-id", "c1", "--mode", "rules", "--event-stream")
        self.assertEqual(r.code, 0, r)
        stream = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([sorted(l) for l in stream], [["done", "message", "total", "total_tokens"]] * 2)
        self.assertEqual((stream[-1]["done"], stream[-1]["total"]), (1, 1))
        self.assertEqual(sorted(n for (n,) in self.query("SELECT name FROM entities_persons")), ["张三", "李四"])
        self.assertEqual(self.query("SELECT event_date_sort FROM entities_events"), [("2023-03-05",)])
        self.assertEqual(self.query("SELECT party_rules_version FROM cases"), [(13,)])

    def test_model_step_keeps_the_lawyers_persons_and_replaces_only_its_own_events(self):
        self.vault.run("extract", "--case-id", "c1", "--mode", "rules")
        self.vault.execute("UPDATE entities_persons SET role_locked = 1, person_role = 'third_party' WHERE name = '张三'")
        self.vault.execute("UPDATE entities_persons SET person_role = 'excluded' WHERE name = '李四'")
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) "
                           "VALUES ('per_hand', 'c1', '王五', 'other')")

        def reply(body):
            doc_id, _page = first_page(body["messages"][1]["content"])
            return json.dumps({
                "persons": [{"name": "张三", "role": "plaintiff", "id_number": "110101198001011234", "doc_id": doc_id},
                            {"name": "李四", "role": "defendant", "doc_id": doc_id},
                            {"name": "王五", "role": "witness", "doc_id": doc_id},
                            {"name": "赵六", "role": "guarantor", "id_number": "不是号码", "doc_id": doc_id,
                             "page_no": 1},
                            {"name": "无处可寻", "role": "witness", "doc_id": "d404"}],
                "events": [{"date": "2023年3月6日", "title": "被告出具借条", "summary": "被告向原告出具借条",
                            "persons": ["李四"], "doc_id": doc_id, "page_no": 2},
                           {"date": "不详", "title": "无日期事件", "doc_id": doc_id, "page_no": 2},
                           {"date": "2023年1月1日", "title": "页码不存在", "doc_id": doc_id, "page_no": 99}]},
                ensure_ascii=False)

        model = FakeModel(self, reply, tokens=50)
        before = self.query("SELECT id, name, person_role, role_locked, id_card_or_code FROM entities_persons "
                            "WHERE name IN ('张三', '李四', '王五') ORDER BY name")
        for _ in range(2):  # a re-run replaces the events of the first
            r = self.vault.run("extract", "--case-id", "c1", "--mode", "llm", "--event-stream", "--config-stdin",
                               stdin=config(model.base_url))
            self.assertEqual(r.code, 0, r)
        self.assertEqual(self.query("SELECT id, name, person_role, role_locked, id_card_or_code FROM entities_persons "
                                    "WHERE name IN ('张三', '李四', '王五') ORDER BY name"), before)
        self.assertEqual(self.query("SELECT name, person_role, id_card_or_code, first_seen_doc_id FROM entities_persons "
                                    "WHERE name = '赵六'"), [("赵六", "guarantor", None, self.doc_id)])
        self.assertEqual(self.query("SELECT COUNT(*) FROM entities_persons WHERE name = '无处可寻'"), [(0,)])
        events = self.query("SELECT event_date_sort, event_title, involved_persons FROM entities_events "
                            "ORDER BY event_date_sort")
        self.assertEqual(events[0][0], "2023-03-05")  # the rule event stays
        self.assertEqual(events[1:], [("2023-03-06", "被告出具借条", '["李四"]')])
        # The model's event points at its page's first block, as the timeline needs.
        self.assertEqual(self.query("SELECT e.block_id = (SELECT id FROM blocks b WHERE b.page_id = e.page_id "
                                    "ORDER BY block_index LIMIT 1) FROM entities_events e "
                                    "WHERE event_title = '被告出具借条'"), [(1,)])
        stream = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertIn({"message": "模型抽取：已完成 1/1 段", "done": 1, "total": 1, "total_tokens": 50}, stream)

    def test_both_model_steps_of_a_full_audit_on_an_imported_case(self):
        def reply(body):
            system, user = (m["content"] for m in body["messages"])
            doc_id, page_no = first_page(user)
            if "抽取" in system:
                return json.dumps({"persons": [{"name": "张三", "role": "plaintiff", "doc_id": doc_id}], "events": []})
            return json.dumps({"anomalies": [{"anomaly_type": "evidence_gap", "severity": "low", "title": "缺少借条原件",
                                              "description": "只见转账记录",
                                              "evidence": [{"doc_id": doc_id, "page_no": 2, "quote": "转账"}]}]},
                              ensure_ascii=False)

        model = FakeModel(self, reply, tokens=7)
        for step in ("extract", "analyze"):
            r = self.vault.run(step, "--case-id", "c1", "--mode", "llm", "--event-stream", "--config-stdin",
                               stdin=config(model.base_url))
            self.assertEqual(r.code, 0, r)
        self.assertEqual(len(model.requests), 2)
        self.assertEqual(self.query("SELECT name, person_role FROM entities_persons"), [("张三", "plaintiff")])
        rows = self.query("SELECT title, detection_mode, evidence_refs_json FROM case_anomalies")
        self.assertEqual([(t, m) for t, m, _r in rows], [("缺少借条原件", "llm")])
        self.assertEqual(json.loads(rows[0][2]),
                         [{"doc_id": self.doc_id, "doc_title": "起诉状", "page_no": 2, "quote": "转账"}])

    def test_model_step_refuses_a_remote_endpoint_for_a_local_case(self):
        r = self.vault.run("extract", "--case-id", "c1", "--mode", "llm", "--event-stream", "--config-stdin",
                           stdin=config("https://api.example.com/v1", level="byok"))
        self.assertEqual((r.code, r.stdout), (2, ""), r)
        self.assertEqual(len(r.stderr.splitlines()), 1, r)
        self.assertIn("local_only", r.stderr)


if __name__ == "__main__":
    unittest.main()
