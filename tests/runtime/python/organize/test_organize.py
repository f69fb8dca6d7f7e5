"""The organization and filing subcommands as the back end runs them: a
small case is proposed, exported into numbered folders, audited complete,
exported again over a lawyer's own file without losing it; a bundle of two
documents is cut in two and applied, all or nothing; a semantic plan is
saved, read back, applied and exported."""

import json
import os
import unittest

from support import Vault, sha256_bytes, write_file

BUNDLE = [["民事起诉状", "原告张三诉被告李四借款纠纷", "2024年3月5日"], ["事实与理由", "借款五万元"],
          ["证据一 借款合同", "甲方李四 乙方张三"], ["第二页 合同条款"]]


class CaseFixture:
    def __init__(self, test, level="local_only"):
        self.vault = Vault(test)
        v = self.vault
        v.add_case("c1")
        v.execute("UPDATE cases SET security_level = ? WHERE id = 'c1'", (level,))
        v.add_case("c2")
        for raw, name, data in [("r1", "授权委托书.pdf", b"%PDF power"), ("r2", "合同.docx", b"PK docx"),
                                ("r3", "卷宗合订.pdf", b"%PDF bundle")]:
            write_file(v.root / "sources" / name, data)
            v.add_raw_file(raw, "c1", "sources/" + name, content=data)
        v.add_document("d1", "c1", "r1", "授权委托书", [["授权委托书", "委托人张三"]])
        v.add_document("d2", "c1", "r2", "借款合同", [["借款合同", "甲方李四 乙方张三 借款五万元"]])
        v.add_document("d3", "c1", "r3", "卷宗合订", BUNDLE)
        v.add_document("x1", "c2", None, "他案文书", [["他案"]])
        v.execute("UPDATE documents SET doc_type = 'contract' WHERE id = 'd2'")

    def run(self, *args, stdin=None):
        return self.vault.run(*args, stdin=stdin)

    def ok(self, *args, stdin=None):
        r = self.run(*args, stdin=stdin)
        assert r.code == 0, r
        return r.json

    def rows(self, sql, params=()):
        with self.vault.connect() as conn:
            return conn.execute(sql, params).fetchall()


def tree(root):
    out = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


class FilingTest(unittest.TestCase):
    def setUp(self):
        self.case = CaseFixture(self)
        self.target = str(self.case.vault.tmp / "导出" / "卷宗")

    def export(self, *extra, stdin=None):
        return self.case.run("filing-export", "--case-id", "c1", "--target-dir", self.target, "--config-stdin", *extra,
                             stdin={} if stdin is None else stdin)

    def test_the_proposal_places_every_document_by_the_one_scheme(self):
        p = self.case.ok("filing-propose", "--case-id", "c1")
        self.assertEqual([f["display"] for f in p["folders"]][:3], ["00_案件总览", "01_原始卷宗", "02_委托手续"])
        self.assertEqual(len(p["folders"]), 15)
        self.assertEqual({i["doc_id"]: i["target_key"] for i in p["items"]}, {"d1": "02", "d2": "05", "d3": "13"})
        self.assertEqual(sorted(p["items"][0]), sorted(
            ["doc_id", "doc_title", "doc_type", "page_count", "is_split_subset", "target_key", "submitting_party",
             "semantic_group", "semantic_summary", "semantic_diff_note"]))
        self.assertEqual([x["id"] for x in p["profiles"]],
                         ["civil", "arbitration", "labor_arbitration", "criminal", "administrative", "nonlit_general"])
        minimal = self.case.ok("filing-propose", "--case-id", "c1", "--minimal", "--profile", "criminal", "--lang", "en")
        self.assertEqual([f["key"] for f in minimal["folders"]], ["00", "01", "02", "05", "13", "97"])
        self.assertEqual(minimal["folders"][3]["display"], "05_Defence evidence")

    def test_files_of_one_name_in_different_folders_are_no_versions_of_each_other(self):
        v = self.case.vault
        # After a restart each stored path is the vault's copy; the folders
        # are the project's.
        for raw, project, title in [("r4", "证据/甲方/收据.txt", "收据"), ("r5", "证据/乙方/收据.txt", "收据"),
                                    ("r6", "证据/乙方/收据（修改稿）.txt", "收据（修改稿）"),
                                    ("r7", "文书/起诉状.docx", "起诉状"), ("r8", "文书/草稿/起诉状 v2.docx", "起诉状 v2")]:
            name = os.path.basename(project)
            v.add_raw_file(raw, "c1", "out/vault/sources/c1/0123456789ab/" + name, content=project.encode())
            v.execute("UPDATE raw_files SET project_path = ?, file_name = ? WHERE id = ?", (project, name, raw))
            v.add_document("x" + raw, "c1", raw, title, [[title]])
        p = self.case.ok("filing-propose", "--case-id", "c1")
        groups = sorted(sorted(g["docs"]) for g in p["version_groups"])
        self.assertEqual(groups, [["xr5", "xr6"], ["xr7", "xr8"]])

    def test_export_audits_complete_and_a_second_export_keeps_the_lawyers_file(self):
        first = self.export()
        self.assertEqual(first.code, 0, first)
        a = first.json
        self.assertEqual((a["status"], a["exported_docs"], a["conflicts"]), ("ok", 3, []))
        got = tree(self.target)
        self.assertEqual(got["01_原始卷宗/授权委托书.pdf"], b"%PDF power")
        self.assertIn("02_委托手续/授权委托书.md", got)
        self.assertIn("05_我方证据/借款合同.md", got)
        manifest = json.loads(got[".kestrelmound-manifest.json"])
        self.assertEqual(manifest["filing_profile"], "civil")
        self.assertEqual(len(manifest["exports"]), len(got) - 1)

        audit = self.case.ok("filing-audit", "--target-dir", self.target)
        self.assertEqual(audit["issue_total"], 0, audit)

        # The lawyer edits one of our files and drops one of their own where we write next.
        ours = os.path.join(self.target, "05_我方证据", "借款合同.md")
        write_file(ours, "律师改过的".encode("utf-8"))
        self.case.vault.execute("UPDATE documents SET doc_title = '补充说明' WHERE id = 'd3'")
        own = os.path.join(self.target, "13_其他材料", "补充说明.md")
        write_file(own, b"lawyer's own")
        second = self.export()
        self.assertEqual(second.code, 0, second)
        b = second.json
        # Kept files are listed; they are no other naming scheme.
        self.assertEqual(b["status"], "ok")
        self.assertEqual(sorted(c["path"] for c in b["conflicts"]), ["05_我方证据/借款合同.md", "13_其他材料/补充说明.md"])
        after = tree(self.target)
        self.assertEqual(after["05_我方证据/借款合同.md"], "律师改过的".encode("utf-8"))
        self.assertEqual(after["13_其他材料/补充说明.md"], b"lawyer's own")
        # Nothing is deleted: the earlier transcript of the renamed document stays.
        self.assertEqual(set(got) - set(after), set())
        self.assertFalse([n for n in after if os.path.basename(n).startswith(".") and "manifest" not in n])

    def test_the_case_index_names_each_documents_type_as_the_lawyer_reads_it(self):
        self.case.vault.execute("UPDATE documents SET doc_type = 'financial_flow' WHERE id = 'd3'")
        self.case.vault.execute("UPDATE documents SET doc_type = NULL WHERE id = 'd1'")
        r = self.export()
        self.assertEqual(r.code, 0, r)
        index = tree(self.target)["00_案件总览/案件索引.md"].decode("utf-8")
        types = {row.split("|")[1].strip(): row.split("|")[2].strip()
                 for row in index.splitlines() if row.startswith("| ") and "---" not in row and "文书 |" not in row}
        self.assertEqual(types, {"授权委托书": "综合材料", "借款合同": "合同协议", "卷宗合订": "银行流水"})

    def test_every_written_file_is_listed_with_the_digest_of_its_bytes(self):
        r = self.export()
        self.assertEqual(r.code, 0, r)
        got = tree(self.target)
        manifest = json.loads(got.pop(".kestrelmound-manifest.json"))
        self.assertEqual({rel: e["sha256"] for rel, e in manifest["exports"].items()},
                         {rel: sha256_bytes(data) for rel, data in got.items()})
        self.assertEqual(r.json["written_files"], len(got))
        # A transcript of several pages: blocks one per line, pages apart.
        self.assertEqual(got["13_其他材料/卷宗合订.md"].decode("utf-8"),
                         "# 卷宗合订\n\n民事起诉状\n原告张三诉被告李四借款纠纷\n2024年3月5日\n\n事实与理由\n借款五万元\n\n"
                         "证据一 借款合同\n甲方李四 乙方张三\n\n第二页 合同条款\n")

    def test_an_export_over_what_an_interrupted_one_left_completes_the_folder(self):
        # A clean export into an empty folder is what every later run over a
        # left folder must end with: the same files, each recorded.
        clean = self.export()
        self.assertEqual(clean.code, 0, clean)
        whole = tree(self.target)
        manifest_name = ".kestrelmound-manifest.json"
        whole.pop(manifest_name)
        folders = sorted(os.path.relpath(f, self.target) for f, _d, _n in os.walk(self.target) if f != self.target)
        first_file = "05_我方证据/借款合同.md"
        rows = [
            # (what the interrupted export left besides the scheme's folders, extra folders)
            ("killed as its first file appeared", [first_file], []),
            ("killed after making the folders", [], []),
            ("killed after most files", [n for n in whole if not n.endswith("案件索引.md")], []),
            ("a folder of the lawyer's numbered outside the scheme", [first_file], ["20_律师笔记"]),
        ]
        for label, left, extra in rows:
            with self.subTest(label):
                target = os.path.join(str(self.case.vault.tmp), "中断", label)
                for rel in folders + extra:
                    os.makedirs(os.path.join(target, rel))
                for rel in left:
                    write_file(os.path.join(target, rel), whole[rel])
                r = self.case.run("filing-export", "--case-id", "c1", "--target-dir", target, "--config-stdin", stdin={})
                self.assertEqual(r.code, 0, r)
                self.assertEqual((r.json["status"], r.json["conflicts"]), ("ok", []))
                self.assertEqual((r.json["unchanged_files"], r.json["written_files"]), (len(left), len(whole) - len(left)))
                got = tree(target)
                manifest = json.loads(got.pop(manifest_name))
                self.assertEqual(got, whole)
                self.assertEqual({rel: e["sha256"] for rel, e in manifest["exports"].items()},
                                 {rel: sha256_bytes(data) for rel, data in whole.items()})

    def test_numbered_folders_of_another_scheme_refuse_the_whole_export(self):
        rows = [
            # (folders there, the export's language, the ones refused)
            (["05_证据材料"], "zh", ["05_证据材料"]),
            (["05_我方证据", "05_证据副本", "13_其他材料"], "zh", ["05_证据副本"]),
            # The same folders named in another language are another scheme.
            (["05_我方证据"], "en", ["05_我方证据"]),
        ]
        for n, (there, lang, refused) in enumerate(rows):
            with self.subTest(there=there, lang=lang):
                target = os.path.join(str(self.case.vault.tmp), "他制", str(n))
                for name in there:
                    os.makedirs(os.path.join(target, name))
                r = self.case.run("filing-export", "--case-id", "c1", "--target-dir", target, "--lang", lang,
                                  "--config-stdin", stdin={})
                self.assertEqual(r.code, 0, r)
                self.assertEqual((r.json["status"], r.json["created_dirs"], r.json["written_files"]),
                                 ("conflicts", [], 0))
                self.assertEqual([c["path"] for c in r.json["conflicts"]], refused)
                self.assertEqual(sorted(os.listdir(target)), sorted(there))
                self.assertEqual(tree(target), {})

    def test_a_file_that_cannot_be_written_fails_the_export_and_leaves_no_temporary_file(self):
        # 80 characters of four bytes each: a name longer than a file system takes.
        self.case.vault.execute("UPDATE documents SET doc_title = ? WHERE id = 'd2'", ("\U00020000" * 80,))
        r = self.export()
        self.assertEqual((r.code, r.stdout), (1, ""), r)
        self.assertTrue(r.stderr.startswith("写入目标文件夹失败: [Errno 36]"), r)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r)
        self.assertFalse([n for n in tree(self.target) if os.path.basename(n).startswith(".")])

    def test_md_only_overrides_and_refusals(self):
        r = self.export("--md-only", stdin={"folder_overrides": {"d3": "10"}, "version_resolutions": {}})
        self.assertEqual(r.code, 0, r)
        got = tree(self.target)
        self.assertFalse(any(n.startswith("01_原始卷宗/") for n in got))
        self.assertIn("10_裁判文书/卷宗合订.md", got)
        rows = [
            (["filing-export", "--case-id", " ", "--target-dir", self.target], {}, 2),
            (["filing-export", "--case-id", "c1", "--target-dir", "relative/dir", "--config-stdin"], {}, 2),
            (["filing-export", "--case-id", "c1", "--target-dir", self.target, "--config-stdin"], ["x"], 2),
            (["filing-export", "--case-id", "nobody", "--target-dir", self.target, "--config-stdin"], {}, 1),
            (["filing-propose", "--case-id", ""], None, 2),
        ]
        for argv, stdin, code in rows:
            r = self.case.run(*argv, stdin=stdin)
            self.assertEqual((r.code, r.stdout), (code, ""), (argv, r))
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r)


class DossierTest(unittest.TestCase):
    def setUp(self):
        self.case = CaseFixture(self)

    def test_a_bundle_of_two_documents_is_proposed_as_two_and_applied(self):
        cats = self.case.ok("organize-catalogs", "--case-id", "c1", "--config-stdin", stdin={"doc_ids": None})
        self.assertEqual(cats, {"catalogs": []})
        p = self.case.ok("organize-propose", "--case-id", "c1", "--mode", "rules", "--config-stdin",
                         stdin={"doc_ids": ["d3"], "use_catalog": False, "catalog_ids": None,
                                "split_granularity": "document", "explicit_party": ""})
        props = p["proposals"]
        self.assertEqual([x["suggested_title"] for x in props], ["民事起诉状", "证据一 借款合同"])
        self.assertEqual([[pg["page_id"] for pg in x["pages"]] for x in props],
                         [["d3_p1", "d3_p2"], ["d3_p3", "d3_p4"]])
        self.assertEqual((props[0]["suggested_doc_type"], props[1]["evidence_no"], props[1]["bundle_parent"]),
                         ("complaint", "一", "卷宗合订"))
        self.assertEqual(sorted(props[0]["pages"][0]), ["excerpt", "page_id", "seq_page_num", "source_doc_id",
                                                        "source_doc_title"])
        groups = [{"title": x["suggested_title"], "doc_type": x["suggested_doc_type"],
                   "page_ids": [pg["page_id"] for pg in x["pages"]], "confidence": None, "submitting_party": "",
                   "party_reason": None, "material_role": None, "evidence_no": x["evidence_no"],
                   "bundle_parent": x["bundle_parent"]} for x in props]
        a = self.case.ok("organize-apply", "--case-id", "c1", stdin={"groups": groups})
        self.assertEqual((a["docs_after"], a["created_docs"], a["removed_docs"]), (4, 2, 1))
        rows = self.case.rows("SELECT d.doc_title, d.page_start, d.page_end, COUNT(DISTINCT p.id), COUNT(b.id) "
                              "FROM documents d JOIN pages p ON p.doc_id = d.id JOIN blocks b ON b.page_id = p.id "
                              "AND b.doc_id = d.id WHERE d.case_id = 'c1' AND d.id NOT IN ('d1', 'd2') "
                              "GROUP BY d.id ORDER BY d.page_start")
        self.assertEqual(rows, [("民事起诉状", 1, 2, 2, 5), ("证据一 借款合同", 3, 4, 2, 3)])
        self.assertEqual(self.case.rows("SELECT COUNT(*) FROM documents WHERE id = 'd3'"), [(0,)])

    def test_applies_are_all_or_nothing_and_stay_in_the_case(self):
        before = self.case.rows("SELECT id, doc_id FROM pages ORDER BY id")
        g = lambda *ids: {"title": "t", "doc_type": "other", "page_ids": list(ids)}
        rows = [
            ([g("d3_p1"), g("x1_p1")], "不属于本案件"),
            ([g("d3_p1", "d3_p2"), g("d3_p2")], "两次"),
            ([g("d3_p1"), g()], "没有页面"),
            ([g("d3_p1"), g("nope")], "不属于本案件"),
        ]
        for groups, words in rows:
            r = self.case.run("organize-apply", "--case-id", "c1", stdin={"groups": groups})
            self.assertEqual((r.code, r.stdout), (1, ""), (groups, r))
            self.assertIn(words, r.stderr)
            self.assertEqual(self.case.rows("SELECT id, doc_id FROM pages ORDER BY id"), before)
        # No groups: nothing changes; pages in no group stay where they are.
        self.assertEqual(self.case.ok("organize-apply", "--case-id", "c1", stdin={"groups": []})["docs_after"], 3)
        a = self.case.ok("organize-apply", "--case-id", "c1", stdin={"groups": [g("d3_p4")]})
        self.assertEqual((a["docs_after"], a["removed_docs"]), (4, 0))
        self.assertEqual(self.case.rows("SELECT COUNT(*) FROM pages WHERE doc_id = 'd3'"), [(3,)])
        # A group of exactly one document's pages keeps that document.
        a = self.case.ok("organize-apply", "--case-id", "c1", stdin={"groups": [g("d1_p1")]})
        self.assertEqual((a["docs_after"], a["updated_docs"]), (4, 1))
        self.assertEqual(self.case.rows("SELECT doc_title FROM documents WHERE id = 'd1'"), [("t",)])

    def test_findings_and_graph_edges_follow_the_pages_they_cite(self):
        # d3's first two pages become one document, its last two and d1's
        # page another; d1 and d3 are left without a page and go.
        def ref(doc, page, title="卷宗合订"):
            return {"doc_id": doc, "doc_title": title, "page_no": page, "quote": "第{}页".format(page)}

        # (id, mode, status, note, refs, what stands after: (status, note, [(doc, page)]) or None if withdrawn)
        cases = [
            ("untouched_on_a_moved_page", "rules", "open", None, [ref("d3", 3)], ("open", None, [("B", 3)])),
            ("untouched_on_two_documents", "rules", "open", None, [ref("d3", 1), ref("d2", 1, "借款合同")],
             ("open", None, [("A", 1), ("d2", 1)])),
            ("untouched_on_a_page_that_never_was", "rules", "open", None, [ref("d3", 9)], None),
            ("model_partly_on_a_gone_page", "llm", "open", None, [ref("d3", 9), ref("d3", 2)],
             ("open", None, [("A", 2)])),
            ("dismissed_on_a_gone_page", "rules", "dismissed", "已核实", [ref("d3", 9)], ("dismissed", "已核实", [])),
            ("noted_on_a_moved_document", "llm", "open", "待补证据", [ref("d1", 1, "授权委托书")],
             ("open", "待补证据", [("B", 1)])),
            ("confirmed_elsewhere", "rules", "confirmed", None, [ref("d2", 1, "借款合同")],
             ("confirmed", None, [("d2", 1)])),
        ]
        with self.case.vault.connect() as conn:
            for row_id, mode, status, note, refs, _after in cases:
                conn.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, "
                             "evidence_refs_json, detection_mode, status, lawyer_note) "
                             "VALUES (?, 'c1', 'amount_mismatch', ?, '说明', ?, ?, ?, ?)",
                             (row_id, row_id, json.dumps(refs, ensure_ascii=False), mode, status, note))
            conn.execute("INSERT INTO case_graphs (case_id, graph_json, data_fingerprint) VALUES ('c1', ?, 'fp')",
                         (json.dumps({"nodes": [], "edges": [
                             {"source": "a", "target": "b", "doc_id": "d3", "doc_title": "卷宗合订", "page_no": 4},
                             {"source": "a", "target": "c", "doc_id": "d3", "doc_title": "卷宗合订", "page_no": 9},
                             {"source": "b", "target": "c", "doc_id": "d2", "doc_title": "借款合同", "page_no": 1},
                             {"source": "c", "target": "d", "doc_id": None, "doc_title": "", "page_no": None}]},
                             ensure_ascii=False),))
            conn.execute("INSERT INTO case_semantic_plans (case_id, plan_json) VALUES ('c1', ?)",
                         (json.dumps({"items": [{"doc_id": d, "target_folder_key": "01"} for d in ("d1", "d2", "d3")],
                                      "plan_summary": "s"}),))
        groups = [{"title": "起诉状", "page_ids": ["d3_p1", "d3_p2"]},
                  {"title": "证据一 借款合同", "page_ids": ["d3_p3", "d3_p4", "d1_p1"]}]
        a = self.case.ok("organize-apply", "--case-id", "c1", stdin={"groups": groups})
        self.assertEqual((a["created_docs"], a["removed_docs"]), (2, 2))
        docs = dict(self.case.rows("SELECT doc_title, id FROM documents WHERE case_id = 'c1'"))
        new = {"A": (docs["起诉状"], "起诉状"), "B": (docs["证据一 借款合同"], "证据一 借款合同"), "d2": ("d2", "借款合同")}

        stored = {row_id: (status, note, json.loads(refs)) for row_id, status, note, refs in self.case.rows(
            "SELECT id, status, lawyer_note, evidence_refs_json FROM case_anomalies")}
        for row_id, _mode, _status, _note, refs, after in cases:
            with self.subTest(row_id):
                if after is None:
                    self.assertNotIn(row_id, stored)
                    continue
                status, note, places = after
                # Each page keeps its number: ("B", 1) is the page d1 had.
                expected = [{"doc_id": new[k][0], "doc_title": new[k][1], "page_no": page,
                             "quote": "第{}页".format(page)} for k, page in places]
                self.assertEqual(stored[row_id], (status, note, expected))
        graph = json.loads(self.case.rows("SELECT graph_json FROM case_graphs")[0][0])
        self.assertEqual([(e["doc_id"], e["doc_title"], e["page_no"]) for e in graph["edges"]],
                         [(new["B"][0], "证据一 借款合同", 4), ("d2", "借款合同", 1), (None, "", None)])
        # A saved folder plan keeps only the documents that are still there:
        # one naming a removed document would refuse to be applied.
        self.assertEqual(json.loads(self.case.rows("SELECT plan_json FROM case_semantic_plans")[0][0]),
                         {"items": [{"doc_id": "d2", "target_folder_key": "01"}], "plan_summary": "s"})
        # Every stored reference names a page the case has.
        pages = set(self.case.rows("SELECT doc_id, seq_page_num FROM pages"))
        cited = [(r["doc_id"], r["page_no"]) for _s, _n, refs in stored.values() for r in refs]
        self.assertTrue(cited and all(c in pages for c in cited), cited)

    def test_model_mode_refuses_an_endpoint_outside_the_cases_level(self):
        doc = {"doc_ids": None, "vlm": {"provider": "x", "model": "m", "base_url": "https://api.example.com/v1",
                                        "api_key": "k"}, "options": {"thinking": "disabled"}}
        r = self.case.run("organize-propose", "--case-id", "c1", "--mode", "llm", "--config-stdin", stdin=doc)
        self.assertNotEqual(r.code, 0, r)
        self.assertEqual(r.stdout, "")
        self.assertIn("local_only", r.stderr)

    def test_catalogue_entries_cut_documents(self):
        self.case.vault.add_document("cat", "c1", None, "证据目录",
                                     [["证据目录", "1、借款合同 第3页", "2、转账记录 4"]])
        cats = self.case.ok("organize-catalogs", "--case-id", "c1", "--config-stdin", stdin={"doc_ids": None})
        self.assertEqual(cats["catalogs"], [{"catalog_id": "cat_cat", "doc_id": "cat", "title": "证据目录", "entries": [
            {"no": 1, "name": "借款合同", "pages": [3, 3]}, {"no": 2, "name": "转账记录", "pages": [4, 4]}]}])
        p = self.case.ok("organize-propose", "--case-id", "c1", "--mode", "rules", "--config-stdin",
                         stdin={"doc_ids": ["d3"], "use_catalog": True, "catalog_ids": ["cat_cat"]})
        self.assertEqual([x["suggested_title"] for x in p["proposals"]], ["民事起诉状", "借款合同", "转账记录"])


class SemanticTest(unittest.TestCase):
    def setUp(self):
        self.case = CaseFixture(self)

    def test_a_rule_plan_is_saved_read_back_applied_and_exported(self):
        self.assertEqual(self.case.ok("semantic-organize-saved", "--case-id", "c1"), {"plan": None})
        plan = self.case.ok("semantic-organize-propose", "--case-id", "c1", "--config-stdin",
                            stdin={"instruction": "", "lang": "zh", "minimal": False, "mode": "rules",
                                   "profile": None, "side": None})
        self.assertEqual(plan["mode_used"], "rules")
        self.assertEqual({i["doc_id"]: i["target_folder_key"] for i in plan["items"]}, {"d1": "02", "d2": "05", "d3": "13"})
        self.assertEqual(plan["items"][2]["canonical_title"], "材料_民事起诉状_20240305")
        self.assertEqual(self.case.ok("semantic-organize-saved", "--case-id", "c1"), {"plan": plan})

        custom = self.case.ok("semantic-organize-propose", "--case-id", "c1", "--config-stdin",
                              stdin={"instruction": "按委托、合同整理", "mode": "rules"})
        self.assertEqual([f["display"] for f in custom["custom_folders"]], ["委托", "合同", "其他"])
        self.assertEqual([i["target_folder_display"] for i in custom["items"]], ["委托", "合同", "合同"])

        r = self.case.run("semantic-organize-apply", "--case-id", "c1", stdin={"items": None})
        self.assertEqual((r.code, r.stdout), (1, ""), r)
        other = [{"doc_id": "x1", "canonical_title": "改"}]
        r = self.case.run("semantic-organize-apply", "--case-id", "c1", stdin={"items": plan["items"] + other})
        self.assertEqual(r.code, 1, r)
        self.assertEqual(self.case.rows("SELECT doc_title FROM documents WHERE id = 'd3'"), [("卷宗合订",)])

        items = [dict(i) for i in plan["items"]]
        items[0]["apply_rename"] = False
        a = self.case.ok("semantic-organize-apply", "--case-id", "c1",
                         stdin={"items": items, "apply_renames": True, "lock_standard_folders": True,
                                "use_custom_folders": False})
        self.assertEqual(a, {"updated_docs": 3, "renamed_docs": 1})
        self.assertEqual(self.case.rows("SELECT id, doc_title, pinned_folder_key FROM documents WHERE case_id = 'c1' "
                                        "ORDER BY id"),
                         [("d1", "授权委托书", "02"), ("d2", "借款合同", "05"), ("d3", "材料_民事起诉状_20240305", "13")])

        target = str(self.case.vault.tmp / "语义")
        e = self.case.ok("semantic-organize-export", "--case-id", "c1", "--target-dir", target, "--config-stdin",
                         stdin={"custom_folders": [], "include_source": True, "instruction": "", "items": plan["items"],
                                "plan_summary": "s"})
        self.assertEqual((e["status"], e["exported_docs"]), ("ok", 3))
        got = tree(target)
        self.assertEqual(got["02_委托手续/授权委托书.pdf"], b"%PDF power")
        self.assertIn("13_其他材料/材料_民事起诉状_20240305.md", got)
        self.assertIn(".kestrelmound-manifest.json", got)


if __name__ == "__main__":
    unittest.main()
