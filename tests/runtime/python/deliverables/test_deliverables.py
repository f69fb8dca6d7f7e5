"""The deliverable subcommands and the case graph against a fake chat
endpoint: a complaint outlined, drafted, revised and exported to Word in our
layout; the checks that keep a draft inside its case and an export from
overwriting; the graph stored and read back by the case profile."""

import json
import os
import pathlib
import re
import unittest

import docx

from support import Vault

from analysis.fake_model import FakeModel

LAWYER = {"law_firm_address": "", "law_firm_cn": "北京隼丘律师事务所", "law_firm_en": "", "law_firm_phone": "",
          "lawyer_license_no": "11101201010000000", "lawyer_name": "李四", "lawyer_phone": "",
          "lawyer_title": "律师"}

OUTLINE = {"title": "民事起诉状", "sections": [{"heading": "诉讼请求", "points": ["返还借款10万元"]},
                                             {"heading": "事实与理由", "points": ["签订借款合同"]}],
           "evidence_refs": [{"doc_id": "d1"}, {"doc_id": "nope"}]}
DRAFT = "## 诉讼请求\n\n1. 判令被告返还借款人民币10万元。\n\n## 事实与理由\n\n2023年3月5日，原告与被告签订**借款合同**。\n"
REVISED = DRAFT.replace("10万元", "100,000元")


def reply(body):
    system = body["messages"][0]["content"]
    if "拟定大纲" in system:
        return json.dumps(OUTLINE, ensure_ascii=False)
    if "修订" in system:
        return json.dumps({"content_markdown": REVISED}, ensure_ascii=False)
    if "法律关系" in system:
        return json.dumps({"edges": [{"source": "n1", "target": "n2", "relation": "借贷", "category": "contract",
                                      "evidence_note": "借款合同"},
                                     {"source": "n1", "target": "n9", "relation": "虚构"}],
                           "summary": "张三与被告之间存在借贷关系", "quality_score": 70, "missing_info": []},
                          ensure_ascii=False)
    return "```json\n" + json.dumps({"content_markdown": DRAFT}, ensure_ascii=False) + "\n```"


def llm_doc(base_url, params=None):
    return {"lawyer_profile": LAWYER, "options": {"thinking": "disabled"}, "params": params,
            "vlm": {"api_key": "sk-SECRET", "base_url": base_url, "model": "text-model", "provider": "openai"}}


class DeliverableFlow(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.add_case("c2")
        self.vault.add_document("d1", "c1", title="借款合同", pages=[["原告：张三"]])
        self.model = FakeModel(self, reply)

    def add_deliverable(self, dlv_id, case_id, outline=None):
        self.vault.execute(
            "INSERT INTO case_deliverables (id, case_id, doc_kind, title, outline_json) VALUES (?, ?, ?, ?, ?)",
            (dlv_id, case_id, "complaint", "民事起诉状", json.dumps(outline, ensure_ascii=False) if outline else None))

    def row(self, dlv_id):
        with self.vault.connect() as conn:
            return conn.execute("SELECT content_markdown, status, model_id, total_tokens, version_no "
                                "FROM case_deliverables WHERE id = ?", (dlv_id,)).fetchone()

    def test_complaint_outlined_drafted_revised_and_exported(self):
        params = {"doc_kind": "complaint", "title": "民事起诉状", "stance": "plaintiff", "client_party": "张三"}
        r = self.vault.run("deliverable-outline", "--case-id", "c1", "--config-stdin",
                           stdin=llm_doc(self.model.base_url, params))
        self.assertEqual(r.code, 0, r)
        out = r.json
        self.assertEqual(out["outline"]["title"], "民事起诉状")
        self.assertEqual([s["heading"] for s in out["outline"]["sections"]], ["诉讼请求", "事实与理由"])
        # Only documents of the case are cited.
        self.assertEqual(out["evidence_refs"], [{"doc_id": "d1", "doc_title": "借款合同", "page_no": 1}])
        self.assertEqual((out["model_id"], out["total_tokens"]), ("text-model", 100))
        self.assertIn("张三", self.model.requests[0]["body"]["messages"][1]["content"])

        self.add_deliverable("dlv_000000000001", "c1", out["outline"])
        r = self.vault.run("deliverable-draft", "--case-id", "c1", "--deliverable-id", "dlv_000000000001",
                           "--config-stdin", stdin=llm_doc(self.model.base_url, params))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json["content_markdown"], DRAFT)
        self.assertEqual(self.row("dlv_000000000001"), (DRAFT, "draft", "text-model", 100, 2))
        self.assertIn("诉讼请求", self.model.requests[1]["body"]["messages"][1]["content"])

        r = self.vault.run("deliverable-revise", "--case-id", "c1", "--deliverable-id", "dlv_000000000001",
                           "--config-stdin", stdin=llm_doc(self.model.base_url, {"instruction": "金额写成阿拉伯数字"}))
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.row("dlv_000000000001"), (REVISED, "draft", "text-model", 200, 3))

        target = self.vault.tmp / "交付" / "起诉状.docx"
        r = self.vault.run("deliverable-export-docx", "--deliverable-id", "dlv_000000000001", "--output", target,
                           "--config-stdin", stdin={"lawyer_profile": LAWYER})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json, {"output_path": str(target), "size_bytes": target.stat().st_size,
                                  "deliverable_id": "dlv_000000000001"})
        doc = docx.Document(str(target))
        paragraphs = [p for p in doc.paragraphs if p.text.strip()]
        self.assertEqual(paragraphs[0].text, "民事起诉状")
        self.assertTrue(all(run.bold for run in paragraphs[0].runs))
        headings = [p.text for p in doc.paragraphs if p.style.name.startswith("Heading")]
        self.assertEqual(headings, ["诉讼请求", "事实与理由"])
        texts = [p.text for p in paragraphs]
        self.assertIn("1. 判令被告返还借款人民币100,000元。", texts)
        self.assertEqual(texts[-4:-1], ["北京隼丘律师事务所", "律师：李四", "执业证号：11101201010000000"])
        self.assertRegex(texts[-1], r"^\d{4}年\d{1,2}月\d{1,2}日$")
        section = doc.sections[0]
        # Word stores twentieths of a point: millimetres come back rounded.
        self.assertEqual([round(v.mm) for v in (section.page_width, section.page_height, section.top_margin,
                                                section.bottom_margin, section.left_margin, section.right_margin)],
                         [210, 297, 37, 35, 28, 26])
        self.assertIn("PAGE", section.footer._element.xml)
        manifest = json.loads((target.parent / ".kestrelmound-manifest.json").read_text(encoding="utf-8"))
        self.assertEqual(list(manifest["exports"]), ["起诉状.docx"])
        # The key never reaches what the lawyer sees.
        self.assertNotIn("SECRET", r.stdout + r.stderr)

    def test_draft_and_revise_stay_inside_their_case(self):
        self.add_deliverable("dlv_00000000000c", "c2")
        for sub, params in (("deliverable-draft", {}), ("deliverable-revise", {"instruction": "x"})):
            with self.subTest(sub):
                r = self.vault.run(sub, "--case-id", "c1", "--deliverable-id", "dlv_00000000000c", "--config-stdin",
                                   stdin=llm_doc(self.model.base_url, params))
                self.assertNotEqual(r.code, 0, r)
                self.assertEqual(r.stderr.strip(), "未找到交付文书: dlv_00000000000c")
        self.assertEqual(self.row("dlv_00000000000c"), ("", "outline", None, 0, 1))
        self.assertEqual(self.model.requests, [])

    def test_a_case_whose_level_forbids_the_endpoint_sends_nothing(self):
        self.vault.execute("UPDATE cases SET security_level = 'local_only' WHERE id = 'c1'")
        doc = llm_doc("https://example.com/v1", {})
        r = self.vault.run("deliverable-outline", "--case-id", "c1", "--config-stdin", stdin=doc)
        self.assertNotEqual(r.code, 0, r)
        self.assertIn("local_only", r.stderr)

    def test_a_model_answer_without_text_stores_nothing(self):
        self.add_deliverable("dlv_000000000002", "c1")
        bad = FakeModel(self, lambda body: json.dumps({"content_markdown": "  "}))
        r = self.vault.run("deliverable-draft", "--case-id", "c1", "--deliverable-id", "dlv_000000000002",
                           "--config-stdin", stdin=llm_doc(bad.base_url, {}))
        self.assertNotEqual(r.code, 0, r)
        self.assertEqual(self.row("dlv_000000000002"), ("", "outline", None, 0, 1))


class MarkdownExport(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.folder = self.vault.tmp / "project" / "隼丘交付"

    def export(self, output, title="起诉状", markdown="## 诉讼请求\n\n正文"):
        return self.vault.run("deliverable-export-markdown", "--case-id", "c1", "--output", output, "--config-stdin",
                              stdin={"content_markdown": markdown, "doc_kind": "complaint",
                                     "lawyer_profile": LAWYER, "title": title})

    def test_writes_and_lists_every_file_in_the_manifest(self):
        for name in ("起诉状.docx", "起诉状_2.docx"):
            r = self.export(self.folder / name)
            self.assertEqual(r.code, 0, r)
            self.assertEqual(docx.Document(str(self.folder / name)).paragraphs[0].text, "起诉状")
        manifest = json.loads((self.folder / ".kestrelmound-manifest.json").read_text(encoding="utf-8"))
        self.assertEqual(sorted(manifest["exports"]), ["起诉状.docx", "起诉状_2.docx"])
        self.assertEqual(sorted(os.listdir(self.folder)), [".kestrelmound-manifest.json", "起诉状.docx",
                                                           "起诉状_2.docx"])

    def test_never_overwrites_and_refuses_bad_targets(self):
        self.folder.mkdir(parents=True)
        taken = self.folder / "起诉状.docx"
        taken.write_bytes(b"earlier export")
        (self.folder / "dir.docx").mkdir()
        os.symlink(self.vault.tmp / "elsewhere.docx", self.folder / "link.docx")
        for target in (taken, self.folder / "dir.docx", self.folder / "link.docx", ""):
            with self.subTest(str(target)):
                r = self.export(target)
                self.assertNotEqual(r.code, 0, r)
                self.assertTrue(r.stderr.strip())
        self.assertEqual(taken.read_bytes(), b"earlier export")
        self.assertFalse((self.vault.tmp / "elsewhere.docx").exists())
        # No temporary file is left behind.
        self.assertEqual(sorted(os.listdir(self.folder)), ["dir.docx", "link.docx", "起诉状.docx"])


class WordBody(unittest.TestCase):
    """The writer builds paragraphs and runs from the library's element calls
    rather than its add_paragraph/add_run: the XML must be what those make."""

    def test_runs_and_styled_paragraphs_match_the_library(self):
        from lxml import etree

        from core import docx_writer

        texts = ["正文", "", " 前后空格 ", "a\tb", "\t", "行\n行", "回\r车", "\r\n", "x\t\ty\n", "\n 首\t尾 "]
        styles = [None, "KM Title", "Heading 2", "KM Signature", "Normal"]
        for text in texts:
            for bold in (None, True):
                for style in styles:
                    with self.subTest(text=text, bold=bold, style=style):
                        ours = docx.Document()
                        docx_writer._styles(ours)
                        docx_writer._run(docx_writer._Paragraphs(ours).add(style), text, bold)
                        theirs = docx.Document()
                        docx_writer._styles(theirs)
                        theirs.add_paragraph(style=style).add_run(text).bold = bold
                        self.assertEqual(etree.tostring(ours.element.body), etree.tostring(theirs.element.body))

    def test_bold_marks_split_a_paragraph_into_runs(self):
        from core import docx_writer

        document = docx.Document()
        p = docx_writer._Paragraphs(document).add()
        docx_writer._runs(p, "前**粗**后\x0b下\x00行")
        runs = document.paragraphs[0].runs
        self.assertEqual([(r.text, r.bold) for r in runs], [("前", None), ("粗", True), ("后\n下行", None)])

    def test_a_new_style_is_refused_or_added_as_the_library_does(self):
        # The sheet stores some built-in names in lower case ("heading 1"
        # for "Heading 1"); a name may hold any character, quotes included.
        from docx.enum.style import WD_STYLE_TYPE
        from lxml import etree

        from core import docx_writer

        def outcome(add, name):
            document = docx.Document()
            document.styles.add_style("正文样式", WD_STYLE_TYPE.PARAGRAPH)
            try:
                add(document.styles, name)
            except ValueError as e:
                return "refused", str(e)
            return "added", etree.tostring(document.styles.element)

        names = ["KM Title", "正文样式", "新样式", "Normal", "Title", "Heading 1", "heading 2", "Caption", "Footer",
                 'KM "引号" 样式', "it's", "a\"b'c"]
        for name in names:
            with self.subTest(name=name):
                theirs = outcome(lambda s, n: s.add_style(n, WD_STYLE_TYPE.PARAGRAPH), name)
                ours = outcome(lambda s, n: docx_writer._add_style(s, n, WD_STYLE_TYPE.PARAGRAPH), name)
                self.assertEqual(ours, theirs)

    def test_a_title_or_author_with_control_characters_still_writes(self):
        # The body's title is cleaned of what XML cannot hold; the
        # document's properties carry the same title and the firm's name.
        folder = Vault(self).tmp
        cases = [("起诉状\x0b副本\x00", {}, "起诉状\n副本", ""),
                 ("起诉状\ud800", {"law_firm_cn": "北京\x01隼丘\ufffe律师事务所"}, "起诉状", "北京隼丘律师事务所")]
        from core import docx_writer

        for n, (title, card, seen_title, seen_author) in enumerate(cases):
            with self.subTest(title=title):
                path = os.path.join(str(folder), "{}.docx".format(n))
                docx_writer.write_docx(path, title, "正文", card)
                props = docx.Document(path).core_properties
                self.assertEqual((props.title, props.author), (seen_title, seen_author))


class CaseGraph(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.add_document("d1", "c1", title="银行流水", pages=[["转账"]])
        self.model = FakeModel(self, reply)

    def person(self, pid, name, role):
        self.vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES (?, 'c1', ?, ?)",
                           (pid, name, role))

    def graph(self, *extra):
        doc = {"options": {"thinking": "disabled"},
               "vlm": {"api_key": "", "base_url": self.model.base_url, "model": "m", "provider": "p"}}
        return self.vault.run("case-graph", "--case-id", "c1", "--config-stdin", *extra, stdin=doc)

    def test_two_parties_give_a_stored_graph_the_profile_reads(self):
        self.person("p1", "张三", "plaintiff")
        self.person("p2", "北京某某科技有限公司", "defendant")
        self.vault.execute("INSERT INTO entities_finance (id, case_id, doc_id, payer_name, payee_name, amount_cents, "
                           "trans_date) VALUES ('f1', 'c1', 'd1', '张三', '北京某某科技有限公司', 10000000, '2023-03-05')")
        r = self.graph()
        self.assertEqual(r.code, 0, r)
        graph = r.json
        self.assertEqual((graph["status"], graph["ready"], graph["quality_score"]), ("ready", True, 70))
        self.assertEqual([n["label"] for n in graph["nodes"]], ["张三", "北京某某科技有限公司"])
        # The payment as recorded, then the model's relation; an edge to an unknown node is dropped.
        self.assertEqual([(e["relation"], e["amount_yuan"], e["doc_title"]) for e in graph["edges"]],
                         [("付款", 100000.0, "银行流水"), ("借贷", None, "")])
        self.assertEqual(len(self.model.requests), 1)

        # Unchanged records: the stored graph, no model call; --force asks again.
        self.assertEqual(self.graph().json, graph)
        self.assertEqual(len(self.model.requests), 1)
        self.assertEqual(self.graph("--force").code, 0)
        self.assertEqual(len(self.model.requests), 2)

        profile = self.vault.run("case-profile", "--case-id", "c1", pythonpath=True)
        self.assertEqual(profile.code, 0, profile)
        stored = profile.json["graph"]
        self.assertEqual((stored["status"], [e["relation"] for e in stored["edges"]]), ("ready", ["付款", "借贷"]))

        # A changed record makes the stored graph stale, and the next run draws it again.
        self.person("p3", "王五", "third_party")
        self.assertTrue(self.vault.run("case-profile", "--case-id", "c1", pythonpath=True).json["is_stale"])
        self.assertEqual(len(self.graph().json["nodes"]), 3)
        self.assertEqual(len(self.model.requests), 3)

    def test_every_category_written_is_one_the_overview_draws(self):
        frontend = pathlib.Path(__file__).resolve().parents[4] / "frontend" / "src"
        legal = (frontend / "shared" / "vocab" / "legal.ts").read_text(encoding="utf-8")
        drawn_nodes = set(re.findall(r'"(\w+)"', re.search(r"GRAPH_CATEGORIES = \[([^\]]*)\]", legal).group(1)))
        graph_ts = (frontend / "overview" / "graph.ts").read_text(encoding="utf-8")
        table = re.search(r"RELATION_CATEGORIES = \{(.*?)\n\} as const", graph_ts, re.S).group(1)
        drawn_edges = set(re.findall(r"^\s+(\w+): \{", table, re.M))
        self.assertIn("money", drawn_edges)
        self.assertIn("plaintiff", drawn_nodes)

        for pid, name, role in (("p1", "张三", "plaintiff"), ("p2", "某公司", "defendant"), ("p3", "王五", "guarantor"),
                                ("p4", "赵六", "legal_rep"), ("p5", "钱七", None), ("p6", "孙八", "third_party")):
            self.person(pid, name, role)
        self.vault.execute("INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES "
                           "('s1', 'c1', 'd1', '某担保公司')")
        self.vault.execute("INSERT INTO entities_finance (id, case_id, doc_id, payer_name, payee_name, amount_cents, "
                           "trans_date) VALUES ('f1', 'c1', 'd1', '张三', '某公司', 100, '2023-03-05')")
        # What the model calls each relation, and where the overview draws it.
        answers = [("finance", "转账", "money"), ("", "借贷", "contract"), ("employment", "任职", "corporate"),
                   ("agency", "委托代理", "agency"), ("LITIGATION", "诉讼", "litigation"), ("xyz", "认识", "other"),
                   ("tort", "侵权", "infringement")]

        def graph_reply(body):
            edges = [{"source": "n1", "target": "n{}".format(i % 6 + 2), "relation": relation, "category": category}
                     for i, (category, relation, _) in enumerate(answers)]
            return json.dumps({"edges": edges, "summary": "", "quality_score": 50, "missing_info": []},
                              ensure_ascii=False)

        self.model = FakeModel(self, graph_reply)
        r = self.graph()
        self.assertEqual(r.code, 0, r)
        nodes = {n["label"]: (n["category"], n["subtitle"]) for n in r.json["nodes"]}
        self.assertEqual(nodes, {"张三": ("plaintiff", "plaintiff"), "某公司": ("defendant", "defendant"),
                                 "王五": ("other", "guarantor"), "赵六": ("legal_rep", "legal_rep"),
                                 "钱七": ("other", "other"), "孙八": ("third_party", "third_party"),
                                 "某担保公司": ("other", "用印主体")})
        edges = r.json["edges"]
        self.assertEqual([e["category"] for e in edges], ["money"] + [want for _, _, want in answers])
        self.assertLessEqual({c for c, _ in nodes.values()}, drawn_nodes)
        self.assertLessEqual({e["category"] for e in edges}, drawn_edges)

    def test_fewer_than_two_parties_is_insufficient_without_a_model(self):
        self.person("p1", "张三", "plaintiff")
        r = self.graph()
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["status"], r.json["ready"]), ("insufficient_evidence", False))
        self.assertEqual(self.model.requests, [])

    def test_unknown_case_fails(self):
        r = self.vault.run("case-graph", "--case-id", "nobody", "--config-stdin", stdin={})
        self.assertNotEqual(r.code, 0)
        self.assertEqual(r.stderr.strip(), "案件不存在: nobody")


if __name__ == "__main__":
    unittest.main()
