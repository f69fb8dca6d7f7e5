"""ingest: a run folder becomes the rows the back end's strict readers take
(every column of the type they read), found by full-text search; --replace
leaves one document per file and no stale index rows; failures write
nothing; blocks.jsonl is streamed."""

import fcntl
import hashlib
import json
import os
import subprocess
import unittest

from run_fixture import block, make_run
from support import PYTHON, Vault, write_file

CASE = "c1"


class IngestFixture(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case(CASE)
        self.runs = self.vault.db.parent / "runs" / CASE

    def ingest(self, source, run, *extra, case_id=CASE):
        return self.vault.run("ingest", "--case-id", case_id, "--output-dir", run, "--source-file", source, *extra)

    def query(self, sql, params=()):
        with self.vault.connect() as conn:
            return conn.execute(sql, params).fetchall()

    def counts(self):
        return {t: self.query("SELECT COUNT(*) FROM " + t)[0][0]
                for t in ("raw_files", "documents", "pages", "blocks", "blocks_fts", "pending_verifications")}

    def fts_docs(self, phrase):
        """Documents whose blocks the case search finds for `phrase`: the
        full-text index from 3 characters, LIKE on the blocks below (the
        trigram index cannot match shorter terms)."""
        if len(phrase) >= 3:
            sql = ("SELECT b.doc_id FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                   "WHERE blocks_fts MATCH ?")
            arg = '"{}"'.format(phrase)
        else:
            sql = "SELECT b.doc_id FROM blocks b WHERE b.content_text LIKE ?"
            arg = "%{}%".format(phrase)
        return sorted({r[0] for r in self.query(sql, (arg,))})

    def assert_clean(self):
        self.assertEqual(self.query("PRAGMA integrity_check"), [("ok",)])
        self.assertEqual(self.query("PRAGMA foreign_key_check"), [])
        # The index holds exactly the blocks' texts, row for row.
        self.assertEqual(self.query("SELECT COUNT(*) FROM blocks_fts f LEFT JOIN blocks b ON b.rowid = f.rowid "
                                    "WHERE b.rowid IS NULL OR b.content_text IS NOT f.content_text"), [(0,)])
        self.assertEqual(self.query("SELECT COUNT(*) FROM blocks_fts")[0], self.query("SELECT COUNT(*) FROM blocks")[0])


class ColumnsTest(IngestFixture):
    def test_every_column_has_the_type_its_reader_takes(self):
        source = write_file(self.vault.root / "proj" / "民事判决书.pdf", b"%PDF-1.4 judgment")
        run = make_run(self.runs / "民事判决书", source, [
            [block("原告张三与被告李四借款合同纠纷一案", bbox=[0.1, 0.2, 0.9, 0.3]),
             block("甲\t乙", section_key="table", block_type="table", content_markdown="| 甲 | 乙 |\n|---|---|"),
             block("横排正文，一栏", section_key="layout_overview")],
            [],
            ["本页有证据"],
        ], page_keys={1: {"layout_overview": "横排正文，一栏"},
                      3: {"printed_page_label": "iii", "reading_direction": "vertical_rl",
                          "review_note": "本页 OCR 置信度低，请核对"}})
        r = self.ingest(source, run)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json["pages"], 3)
        self.assertEqual(r.json["blocks"], 4)
        digest = hashlib.sha256(source.read_bytes()).hexdigest()
        run_rel = "out/vault/runs/c1/民事判决书"

        (raw,) = self.query("SELECT id, case_id, file_name, file_rel_path, file_hash, file_size, file_type, "
                            "typeof(file_size) FROM raw_files")
        self.assertRegex(raw[0], r"^raw_[0-9a-f]{12}$")
        self.assertEqual(raw[1:], (CASE, "民事判决书.pdf", "proj/民事判决书.pdf", digest, source.stat().st_size,
                                   "pdf", "integer"))

        (doc,) = self.query("SELECT id, raw_file_id, doc_title, doc_type, page_start, page_end, markdown_rel_path, "
                            "submitting_party, party_reason, material_role, pinned_folder_key, "
                            "typeof(page_start), typeof(page_end) FROM documents")
        self.assertEqual(doc[0], r.json["doc_id"])
        self.assertEqual(doc[1:], (raw[0], "民事判决书", "judgment", 1, 3, run_rel + "/transcript.md",
                                   "", "", "", "", "integer", "integer"))

        pages = self.query("SELECT seq_page_num, typeof(seq_page_num), image_rel_path, width, height, orientation, "
                           "typeof(width) || typeof(height) || typeof(orientation), printed_page_label, "
                           "layout_overview, reading_direction, raw_file_id, doc_id, case_id "
                           "FROM pages ORDER BY seq_page_num")
        self.assertEqual([p[:10] for p in pages], [
            (1, "integer", run_rel + "/_pages/page-0001.png", 40, 30, 0, "integerintegerinteger", None,
             "横排正文，一栏", "ltr"),
            (2, "integer", run_rel + "/_pages/page-0002.png", 40, 30, 0, "integerintegerinteger", None, None, "ltr"),
            (3, "integer", run_rel + "/_pages/page-0003.png", 40, 30, 0, "integerintegerinteger", "iii", None,
             "vertical_rl"),
        ])
        self.assertEqual({p[10:] for p in pages}, {(raw[0], doc[0], CASE)})
        for p in pages:
            self.assertTrue((self.vault.root / p[2]).is_file(), p[2])

        blocks = self.query(
            "SELECT b.id, p.seq_page_num, b.block_index, typeof(b.block_index), b.section_key, b.block_type, "
            "b.content_text, b.content_markdown, b.bbox_x1, b.bbox_y1, b.bbox_x2, b.bbox_y2, typeof(b.bbox_x1), "
            "b.timestamp_start_ms, b.raw_file_id, b.doc_id, b.case_id "
            "FROM blocks b JOIN pages p ON p.id = b.page_id ORDER BY p.seq_page_num, b.block_index")
        for b in blocks:
            self.assertRegex(b[0], r"^blk_[0-9a-f]{12}$")
            self.assertEqual(b[14:], (raw[0], doc[0], CASE))
        self.assertEqual([b[1:14] for b in blocks], [
            (1, 1, "integer", "verbatim_text", "paragraph", "原告张三与被告李四借款合同纠纷一案", None,
             0.1, 0.2, 0.9, 0.3, "real", None),
            (1, 2, "integer", "table", "table", "甲\t乙", "| 甲 | 乙 |\n|---|---|", None, None, None, None, "null",
             None),
            (1, 3, "integer", "layout_overview", "paragraph", "横排正文，一栏", None, None, None, None, None, "null",
             None),
            (3, 1, "integer", "verbatim_text", "paragraph", "本页有证据", None, None, None, None, None, "null", None),
        ])

        (check,) = self.query("SELECT pv.item_category, pv.prompt_message, pv.status, p.seq_page_num, pv.doc_id, "
                              "typeof(pv.id) FROM pending_verifications pv JOIN pages p ON p.id = pv.page_id")
        self.assertEqual(check, ("low_confidence", "本页 OCR 置信度低，请核对", "pending", 3, doc[0], "text"))

        for phrase in ("借款合同纠纷", "证据"):
            with self.subTest(phrase=phrase):
                self.assertEqual(self.fts_docs(phrase), [doc[0]])

        archived = self.vault.db.parent / "sources" / CASE / digest[:12] / "民事判决书.pdf"
        self.assertEqual(archived.read_bytes(), source.read_bytes())
        self.assertEqual([p.name for p in archived.parent.iterdir()], ["民事判决书.pdf"])
        self.assert_clean()

    def test_stored_paths_kinds_and_titles(self):
        outside = self.vault.tmp / "outside"
        cases = [
            # source, engine's document keys, file_rel_path, file_type, doc_type, archived name
            (self.vault.root / "案卷" / "sub" / "借款合同.docx", {"file_type": "office"},
             "案卷/sub/借款合同.docx", "office", "contract", "借款合同.docx"),
            (outside / "银行流水.TXT", {"file_type": "text"}, str(outside / "银行流水.TXT"), "text",
             "financial_flow", "银行流水.TXT"),
            (outside / "录音:第1段?.mp3", {"file_type": "audio", "doc_type": "audio_evidence"},
             str(outside / "录音:第1段?.mp3"), "audio", "audio_evidence", "录音_第1段_.mp3"),
            (self.vault.root / "scan.png", {"file_type": "image"}, "scan.png", "image", "other", "scan.png"),
            # A receipt is a record of payment, not a contract.
            (self.vault.root / "付款收条.jpg", {"file_type": "image"}, "付款收条.jpg", "image", "financial_flow",
             "付款收条.jpg"),
            (self.vault.root / "货款收据.png", {"file_type": "image"}, "货款收据.png", "image", "financial_flow",
             "货款收据.png"),
            (self.vault.root / "借条.jpg", {"file_type": "image"}, "借条.jpg", "image", "contract", "借条.jpg"),
            # Bank vouchers of a transfer or remittance go with the money trail too.
            (self.vault.root / "转账凭证.docx", {"file_type": "office"}, "转账凭证.docx", "office", "financial_flow",
             "转账凭证.docx"),
            (self.vault.root / "银行汇款凭证.pdf", {"file_type": "pdf"}, "银行汇款凭证.pdf", "pdf", "financial_flow",
             "银行汇款凭证.pdf"),
        ]
        for n, (source, doc_keys, rel, file_type, doc_type, archived) in enumerate(cases):
            with self.subTest(source=source.name):
                write_file(source, "内容 {}".format(n))
                run = make_run(self.runs / "r{}".format(n), source, [["第{}份材料".format(n)]], images=False,
                               document=doc_keys)
                r = self.ingest(source, run)
                self.assertEqual(r.code, 0, r)
                (row,) = self.query("SELECT r.file_rel_path, r.file_type, d.doc_type, r.file_hash FROM documents d "
                                    "JOIN raw_files r ON r.id = d.raw_file_id WHERE d.id = ?", (r.json["doc_id"],))
                self.assertEqual(row[:3], (rel, file_type, doc_type))
                self.assertTrue((self.vault.db.parent / "sources" / CASE / row[3][:12] / archived).is_file())
                (page,) = self.query("SELECT image_rel_path, width, height FROM pages WHERE doc_id = ?",
                                     (r.json["doc_id"],))
                self.assertEqual(page, ("", 0, 0))

    def test_blocks_read_with_low_confidence_each_raise_a_check_naming_them(self):
        source = write_file(self.vault.root / "起诉状扫描.pdf", b"scan")
        run = make_run(self.runs / "scan", source, [
            [block("原告：张三", confidence=0.95), block("请求判令被告支付货款 600000 元", confidence=0.72),
             block("事实与理由模糊不清的一段", confidence=0.41)],
            [block("此致 人民法院", confidence=0.88), block("金额 伍拾万元", confidence=0.9),
             block("没有置信度的文字")],
        ])
        r = self.ingest(source, run)
        self.assertEqual(r.code, 0, r)
        checks = self.query(
            "SELECT p.seq_page_num, b.content_text, v.item_category, v.prompt_message, v.status FROM pending_verifications v "
            "JOIN pages p ON p.id = v.page_id JOIN blocks b ON b.id = v.block_id ORDER BY p.seq_page_num, b.block_index")
        self.assertEqual([c[:3] for c in checks], [
            (1, "请求判令被告支付货款 600000 元", "low_confidence"),
            (1, "事实与理由模糊不清的一段", "low_confidence"),
        ])
        self.assertEqual(checks[0][3], "第 1 页第 2 段识别置信度 72%，请对照原件核对其中的金额、日期与数字：「请求判令被告支付货款 600000 元」")
        self.assertEqual(checks[1][3], "第 1 页第 3 段识别置信度 41%，请对照原件核对文字：「事实与理由模糊不清的一段」")
        self.assertEqual({c[4] for c in checks}, {"pending"})

    def test_an_ocr_page_raises_a_check_for_each_line_read_unsurely_though_its_mean_is_high(self):
        # A page's transcript is one block whose confidence is the page's
        # mean: one misread amount among clean lines must still be checked.
        source = write_file(self.vault.root / "判决书残页.png", b"scan")
        page_lines = [
            {"text": "原告张三与被告赵六民间借贷纠纷一案", "bbox": [0.1, 0.1, 0.9, 0.15], "confidence": 0.99},
            {"text": "被告盛偿还信软叁万元及利息捌任元。", "bbox": [0.1, 0.2, 0.9, 0.25], "confidence": 0.7125},
            {"text": "&商8准年营.", "bbox": [0.1, 0.3, 0.5, 0.35], "confidence": 0.2198},
            {"text": "本院依法审理，现已审理终结", "bbox": [0.1, 0.4, 0.9, 0.45], "confidence": 0.55},
            {"text": "本判决为终审判决。", "bbox": [0.1, 0.5, 0.6, 0.55], "confidence": 0.9996},
        ]
        run = make_run(self.runs / "scan", source, [
            [block("\n".join(ln["text"] for ln in page_lines), confidence=0.87, lines=page_lines)],
            [block("第二页正文", confidence=0.98, lines=[
                {"text": "第二页正文", "bbox": [0.1, 0.1, 0.5, 0.2], "confidence": 0.98},
                {"text": "", "bbox": [0.1, 0.3, 0.5, 0.4], "confidence": 0.1},
                {"text": "坏的置信度", "bbox": [0.1, 0.3, 0.5, 0.4], "confidence": "x"}])],
        ])
        r = self.ingest(source, run)
        self.assertEqual(r.code, 0, r)
        checks = self.query(
            "SELECT p.seq_page_num, b.block_index, v.item_category, v.prompt_message FROM pending_verifications v "
            "JOIN pages p ON p.id = v.page_id JOIN blocks b ON b.id = v.block_id ORDER BY v.rowid")
        self.assertEqual(checks, [
            (1, 1, "low_confidence",
             "第 1 页第 2 行识别置信度 71%，请对照原件核对其中的金额、日期与数字：「被告盛偿还信软叁万元及利息捌任元。」"),
            (1, 1, "low_confidence", "第 1 页第 3 行识别置信度 22%，请对照原件核对其中的金额、日期与数字：「&商8准年营.」"),
            (1, 1, "low_confidence", "第 1 页第 4 行识别置信度 55%，请对照原件核对文字：「本院依法审理，现已审理终结」"),
        ])

    def test_options_are_stored_trimmed(self):
        source = write_file(self.vault.root / "a.pdf", b"a")
        run = make_run(self.runs / "a", source, [["正文"]])
        r = self.ingest(source, run, "--submitting-party", "-原告 ", "--party-reason", " 举证", "--material-role",
                        "evidence", "--pinned-folder-key", "--x")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.query("SELECT submitting_party, party_reason, material_role, pinned_folder_key "
                                    "FROM documents"), [("-原告", "举证", "evidence", "--x")])

    def test_block_values_the_readers_could_not_take_are_stored_as_null(self):
        source = write_file(self.vault.root / "a.mp3", b"ID3")
        cases = [
            # block keys, stored (index, x1, y1, x2, y2, type of x1, start, end)
            (dict(bbox=[0.1, 0.2, 0.3, 0.4]), (1, 0.1, 0.2, 0.3, 0.4, "real", None, None)),
            (dict(bbox=[0, 0, 1, 1]), (1, 0.0, 0.0, 1.0, 1.0, "real", None, None)),
            (dict(bbox=[0.1, 0.2, 0.3]), (1, None, None, None, None, "null", None, None)),
            (dict(bbox=[0.1, "0.2", 0.3, 0.4]), (1, None, None, None, None, "null", None, None)),
            (dict(bbox=[True, 0.2, 0.3, 0.4]), (1, None, None, None, None, "null", None, None)),
            (dict(timestamp_start_ms=1500, timestamp_end_ms=3200), (1, None, None, None, None, "null", 1500, 3200)),
            (dict(timestamp_start_ms=-1, timestamp_end_ms=2.5), (1, None, None, None, None, "null", None, None)),
            (dict(block_index=None), (1, None, None, None, None, "null", None, None)),
        ]
        for n, (keys, expected) in enumerate(cases):
            with self.subTest(keys=keys):
                run = make_run(self.runs / "m{}".format(n), source, [[block("片段", **keys)]], images=False,
                               document={"file_type": "audio", "doc_type": "audio_evidence"})
                r = self.ingest(source, run, "--replace")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(self.query(
                    "SELECT block_index, bbox_x1, bbox_y1, bbox_x2, bbox_y2, typeof(bbox_x1), timestamp_start_ms, "
                    "timestamp_end_ms FROM blocks"), [expected])

    def test_copies_left_by_killed_runs_are_removed_once_a_day_old(self):
        source = write_file(self.vault.root / "a.pdf", b"a")
        digest = hashlib.sha256(b"a").hexdigest()
        staging = self.vault.db.parent / "sources" / CASE
        folder = staging / digest[:12]
        day_old = os.path.getmtime(source) - 25 * 3600
        left = {write_file(staging / ".a.pdf.0123456789ab.part", b"partial"): False,
                write_file(folder / ".a.pdf.ba9876543210.part", b"a"): False,
                write_file(staging / ".b.pdf.aaaaaaaaaaaa.part", b"being written"): True,
                write_file(folder / "kept.pdf", b"a"): True}
        for path, fresh in left.items():
            if not fresh or path.name == "kept.pdf":
                os.utime(path, (day_old, day_old))
        r = self.ingest(source, make_run(self.runs / "a", source, [["正文"]]))
        self.assertEqual(r.code, 0, r)
        for path, stays in left.items():
            with self.subTest(path=path.name):
                self.assertEqual(path.exists(), stays)

    def test_a_page_image_outside_the_run_or_missing_is_no_image(self):
        source = write_file(self.vault.root / "a.pdf", b"a")
        secret = write_file(self.vault.root / "secret.png", b"x")
        run = make_run(self.runs / "a", source, [["一"], ["二"], ["三"], ["四"]], page_keys={
            1: {"image": "../../../../../secret.png"}, 2: {"image": "_pages/none.png", "method": "ocr"},
            3: {"image": str(secret)}, 4: {"image": "qa_report.json"}})
        r = self.ingest(source, run)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.query("SELECT image_rel_path, width, height FROM pages"), [("", 0, 0)] * 4)

    def test_a_text_layer_page_keeps_its_image_to_be_drawn_later(self):
        # The engine leaves a text-layer page's image undrawn; the row names
        # it with its size so the reader can ask for it. Only a PNG in the
        # run's own _pages folder counts, and only for a text-layer page.
        source = write_file(self.vault.root / "a.pdf", b"a")
        run = make_run(self.runs / "a", source, [["一"], ["二"], ["三"], ["四"]], images=False, page_keys={
            1: {"image": "_pages/page-0001.png", "width": 1190, "height": 1684},
            2: {"image": "_pages/page-0002.png", "width": 1190, "height": 1684, "method": "vlm"},
            3: {"image": "page-0003.png", "width": 1190, "height": 1684},
            4: {"image": "_pages/../../b/_pages/page-0004.png", "width": 1190, "height": 1684}})
        r = self.ingest(source, run)
        self.assertEqual(r.code, 0, r)
        run_rel = os.path.relpath(run, self.vault.root)
        self.assertEqual(self.query("SELECT image_rel_path, width, height FROM pages ORDER BY seq_page_num"),
                         [(run_rel + "/_pages/page-0001.png", 1190, 1684)] + [("", 0, 0)] * 3)
        self.assertFalse((run / "_pages" / "page-0001.png").exists())
        # The text is searchable at once.
        self.assertEqual(len(self.fts_docs("二")), 1)


class ReplaceTest(IngestFixture):
    def setUp(self):
        super().setUp()
        self.source = write_file(self.vault.root / "proj" / "合同.pdf", b"contract v1")
        self.first = self.ingest(self.source, make_run(self.runs / "合同", self.source, [["旧的转录文本"]]))
        self.assertEqual(self.first.code, 0, self.first)
        self.old_doc = self.first.json["doc_id"]
        # Facts hanging on the first import.
        with self.vault.connect() as conn:
            (block_id,) = conn.execute("SELECT id FROM blocks").fetchone()
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id) "
                         "VALUES ('per_1', ?, '张三', 'plaintiff', ?)", (CASE, self.old_doc))
            conn.execute("INSERT INTO entities_events (id, case_id, doc_id, block_id, date_precision, event_title) "
                         "VALUES ('evt_1', ?, ?, ?, 'day', '签约')", (CASE, self.old_doc, block_id))
        other = write_file(self.vault.root / "proj" / "其他.pdf", b"other")
        self.other = self.ingest(other, make_run(self.runs / "其他", other, [["其他文件的文本"]])).json["doc_id"]

    def test_without_replace_a_known_digest_is_left_alone(self):
        copy = write_file(self.vault.root / "elsewhere" / "合同副本.pdf", b"contract v1")
        for source in (self.source, copy):
            with self.subTest(source=source.name):
                r = self.ingest(source, make_run(self.runs / "again", source, [["新的转录文本"]]))
                self.assertEqual(r.code, 0, r)
                self.assertEqual((r.json["skipped"], r.json["doc_id"]), (True, self.old_doc))
                self.assertEqual(self.query("SELECT COUNT(*) FROM documents"), [(2,)])
                self.assertEqual(self.fts_docs("旧的转录文本"), [self.old_doc])
                self.assertEqual(self.fts_docs("新的转录文本"), [])
        self.assert_clean()

    def test_without_replace_a_new_version_at_the_same_place_replaces_the_old_one(self):
        # The incremental scan offers a changed file without asking for a
        # replacement: the file is one document, its stale text gone.
        self.repaired_to_sources_copy()
        self.source.write_bytes(b"contract v2")
        r = self.ingest(self.source, make_run(self.runs / "v2", self.source, [["新的转录文本"]]))
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["skipped"], r.json["replaced_documents"]), (False, 1))
        self.assertEqual(sorted(d[0] for d in self.query("SELECT id FROM documents")),
                         sorted([self.other, r.json["doc_id"]]))
        self.assertEqual(self.fts_docs("旧的转录文本"), [])
        self.assertEqual(self.fts_docs("新的转录文本"), [r.json["doc_id"]])
        self.assertEqual(self.query("SELECT project_path FROM raw_files WHERE file_name = '合同.pdf'"),
                         [("proj/合同.pdf",)])
        self.assert_clean()

    def test_a_new_version_keeps_what_the_case_set_on_the_old_one(self):
        # What the lawyer set: the title and type, the filing; what was read
        # from the old content: the organiser's summary. Another document
        # names the old one as its parent.
        self.vault.execute("UPDATE documents SET doc_title = '借款合同（律师改名）', doc_type = 'evidence_list', "
                           "evidence_no = '证据3', material_role = 'core', proof_purpose = '证明借贷合意', "
                           "pinned_folder_key = '02', entity_scope_status = 'approved', semantic_summary = '旧摘要' "
                           "WHERE id = ?", (self.old_doc,))
        self.vault.execute("UPDATE documents SET parent_doc_id = ?, semantic_rel_target_id = ? WHERE id = ?",
                           (self.old_doc, self.old_doc, self.other))
        kept = "SELECT doc_title, doc_type, evidence_no, material_role, proof_purpose, pinned_folder_key, " \
               "entity_scope_status, semantic_summary, submitting_party FROM documents WHERE id = ?"
        copy = write_file(self.vault.root / "elsewhere" / "借款收条.pdf", b"")
        cases = [
            # (what, file, content, ingest options, the new document's columns)
            ("a version saved over the file keeps the lawyer's title, type and filing", self.source, b"contract v2",
             (), ("借款合同（律师改名）", "evidence_list", "证据3", "core", "证明借贷合意", "02", "approved", "", "")),
            ("what the import is given wins over the old values", self.source, b"contract v3",
             ("--submitting-party", "原告", "--material-role", "supporting"),
             ("借款合同（律师改名）", "evidence_list", "证据3", "supporting", "证明借贷合意", "02", "approved", "",
              "原告")),
        ]
        for what, source, content, options, columns in cases:
            with self.subTest(what):
                source.write_bytes(content)
                r = self.ingest(source, make_run(self.runs / what, source, [["新的转录文本"]]), *options)
                self.assertEqual((r.code, r.json["replaced_documents"]), (0, 1), r)
                new_doc = r.json["doc_id"]
                self.assertEqual(self.query(kept, (new_doc,)), [columns])
                self.assertEqual(self.query("SELECT parent_doc_id, semantic_rel_target_id FROM documents WHERE id = ?",
                                            (self.other,)), [(new_doc, new_doc)])
                self.assert_clean()
        with self.subTest("a title the import gave follows the file's name"):
            self.vault.execute("UPDATE documents SET doc_title = '合同', doc_type = 'contract' WHERE id != ?",
                               (self.other,))
            copy.write_bytes(self.source.read_bytes())
            r = self.ingest(copy, make_run(self.runs / "copy", copy, [["副本的转录文本"]]), "--replace")
            self.assertEqual((r.code, r.json["replaced_documents"]), (0, 1), r)
            self.assertEqual(self.query("SELECT doc_title, doc_type, evidence_no FROM documents WHERE id = ?",
                                        (r.json["doc_id"],)), [("借款收条", "financial_flow", "证据3")])

    def test_a_title_the_organiser_read_from_the_old_content_is_not_kept(self):
        self.vault.execute("UPDATE documents SET doc_title = '借款合同（50万元）', canonical_title = '借款合同（50万元）', "
                           "semantic_summary = '50万元借款合同', evidence_no = '证据2' WHERE id = ?", (self.old_doc,))
        self.source.write_bytes(b"contract v2")
        r = self.ingest(self.source, make_run(self.runs / "v2", self.source, [["还款协议 已还款30万元"]]))
        self.assertEqual((r.code, r.json["replaced_documents"]), (0, 1), r)
        self.assertEqual(self.query("SELECT doc_title, canonical_title, semantic_summary, evidence_no FROM documents "
                                    "WHERE id = ?", (r.json["doc_id"],)), [("合同", "", "", "证据2")])

    def test_a_file_the_organiser_split_keeps_no_parts_settings_and_no_link_dangles(self):
        # The organiser split the dossier: part 2 is its own document on the
        # same raw file, filed and titled, and the other document links to it.
        source = write_file(self.vault.root / "proj" / "卷宗.pdf", b"dossier v1")
        part1 = self.ingest(source, make_run(self.runs / "卷宗", source, [["起诉状正文"], ["借条正文"]])).json["doc_id"]
        with self.vault.connect() as conn:
            (raw,) = conn.execute("SELECT raw_file_id FROM documents WHERE id = ?", (part1,)).fetchone()
            conn.execute("UPDATE documents SET doc_title = '起诉状', doc_type = 'pleading', page_end = 1 WHERE id = ?",
                         (part1,))
            conn.execute("INSERT INTO documents (id, case_id, raw_file_id, doc_title, doc_type, page_start, page_end, "
                         "evidence_no) VALUES ('doc_part2', ?, ?, '借条', 'contract', 2, 2, '证据1')", (CASE, raw))
            conn.execute("UPDATE pages SET doc_id = 'doc_part2' WHERE seq_page_num = 2 AND doc_id = ?", (part1,))
            conn.execute("UPDATE documents SET parent_doc_id = 'doc_part2', semantic_rel_target_id = ? WHERE id = ?",
                         (part1, self.other))
        source.write_bytes(b"dossier v2")
        r = self.ingest(source, make_run(self.runs / "卷宗 v2", source, [["起诉状正文改"], ["借条正文改"]]))
        self.assertEqual((r.code, r.json["replaced_documents"]), (0, 2), r)
        new_doc = r.json["doc_id"]
        self.assertEqual(self.query("SELECT doc_title, doc_type, evidence_no FROM documents WHERE id = ?", (new_doc,)),
                         [("卷宗", "other", "")])
        self.assertEqual(self.query("SELECT parent_doc_id, semantic_rel_target_id FROM documents WHERE id = ?",
                                    (self.other,)), [(new_doc, new_doc)])
        self.assert_clean()

    def test_findings_and_the_graph_follow_the_new_version_and_none_dangles(self):
        # The statement's three pages become two; page 1 reads differently,
        # page 2 as it did.
        source = write_file(self.vault.root / "proj" / "流水.pdf", b"statement v1")
        old = self.ingest(source, make_run(self.runs / "流水", source, [
            ["户名 张三 余额 5,000.00"], ["交易流水号：TX1 金额80,000.00元"], ["第三页 备注"]])).json["doc_id"]

        def ref(doc, page, quote, title="流水"):
            return {"doc_id": doc, "doc_title": title, "page_no": page, "quote": quote}

        kept_p2 = ref(old, 2, "交易流水号：TX1 金额80,000.00元")
        elsewhere = ref(self.other, 1, "其他文件的文本", "其他")
        # (id, mode, status, note, refs, what stands after: (status, note, [(page, quote)]) or None if withdrawn)
        cases = [
            ("dismissed_on_a_gone_page", "rules", "dismissed", "已核实", [ref(old, 3, "第三页 备注")],
             ("dismissed", "已核实", [(3, 1, "第三页 备注")])),
            ("noted_while_open", "rules", "open", "待补证据", [ref(old, 1, "户名 张三 余额 5,000.00")],
             ("open", "待补证据", [(1, 1, "户名 张三 余额 5,000.00")])),
            ("untouched_and_still_read", "rules", "open", None, [kept_p2, elsewhere],
             ("open", None, [(2, 2, kept_p2["quote"]), "elsewhere"])),
            ("untouched_and_changed", "rules", "open", None, [ref(old, 1, "户名 张三 余额 5,000.00"), kept_p2], None),
            ("untouched_model_finding", "llm", "open", None, [ref(old, 1, "余额五千元")],
             ("open", None, [(1, 1, "余额五千元")])),
            ("on_another_document", "rules", "open", None, [elsewhere], ("open", None, ["elsewhere"])),
        ]
        with self.vault.connect() as conn:
            for row_id, mode, status, note, refs, _after in cases:
                conn.execute("INSERT INTO case_anomalies (id, case_id, anomaly_type, title, description, "
                             "evidence_refs_json, detection_mode, status, lawyer_note) "
                             "VALUES (?, ?, 'amount_mismatch', ?, '说明', ?, ?, ?, ?)",
                             (row_id, CASE, row_id, json.dumps(refs, ensure_ascii=False), mode, status, note))
            conn.execute("INSERT INTO case_graphs (case_id, graph_json, data_fingerprint) VALUES (?, ?, 'fp')",
                         (CASE, json.dumps({"nodes": [], "edges": [
                             {"source": "a", "target": "b", "doc_id": old, "doc_title": "流水", "page_no": 3},
                             {"source": "a", "target": "c", "doc_id": self.other, "doc_title": "其他", "page_no": 1},
                             {"source": "b", "target": "c", "doc_id": None, "doc_title": "", "page_no": None}]},
                             ensure_ascii=False)))
            # The saved folder plan names the statement and another file.
            conn.execute("INSERT INTO case_semantic_plans (case_id, plan_json) VALUES (?, ?)", (CASE, json.dumps(
                {"items": [{"doc_id": old, "target_folder_key": "证据/流水"},
                           {"doc_id": self.other, "target_folder_key": "证据/其他"}], "cross_format_pairs": []},
                ensure_ascii=False)))
        source.write_bytes(b"statement v2")
        r = self.ingest(source, make_run(self.runs / "流水 v2", source, [
            ["户名 张三 余额 6,000.00"], ["交易流水号：TX1 金额80,000.00元"]]))
        self.assertEqual((r.code, r.json["replaced_documents"]), (0, 1), r)
        new = r.json["doc_id"]
        # The plan's item follows the new version and keeps the lawyer's folder.
        plan = json.loads(self.query("SELECT plan_json FROM case_semantic_plans")[0][0])
        self.assertEqual([(i["doc_id"], i["target_folder_key"]) for i in plan["items"]],
                         [(new, "证据/流水"), (self.other, "证据/其他")])

        stored = {row_id: (status, note, json.loads(refs)) for row_id, status, note, refs in self.query(
            "SELECT id, status, lawyer_note, evidence_refs_json FROM case_anomalies")}
        for row_id, _mode, _status, _note, _refs, after in cases:
            with self.subTest(row_id):
                if after is None:
                    self.assertNotIn(row_id, stored)
                    continue
                status, note, refs = after
                expected = [elsewhere if r == "elsewhere" else ref(new, r[1], r[2]) for r in refs]
                self.assertEqual(stored[row_id], (status, note, expected))
        graph = json.loads(self.query("SELECT graph_json FROM case_graphs")[0][0])
        self.assertEqual([(e["doc_id"], e["page_no"]) for e in graph["edges"]],
                         [(new, 1), (self.other, 1), (None, None)])
        # Every stored reference names a document the case has.
        docs = {d for (d,) in self.query("SELECT id FROM documents")}
        self.assertTrue(all(r["doc_id"] in docs for _s, _n, refs in stored.values() for r in refs))
        self.assert_clean()

    def repaired_to_sources_copy(self):
        """What the back end's start-up repair leaves: the stored path points
        at the archived copy, the project path at the lawyer's file."""
        self.vault.execute("UPDATE raw_files SET file_rel_path = 'out/vault/sources/c1/0123456789ab/合同.pdf' "
                           "WHERE file_rel_path = 'proj/合同.pdf'")

    def test_replace_leaves_one_document_per_file(self):
        self.assertEqual(self.query("SELECT file_rel_path, project_path FROM raw_files WHERE file_name = '合同.pdf'"),
                         [("proj/合同.pdf", "proj/合同.pdf")])
        cases = [
            ("same content", b"contract v1", None),
            ("same path, changed content", b"contract v2", None),
            ("changed again after a restart repaired the stored path", b"contract v3", self.repaired_to_sources_copy),
        ]
        for label, content, before_import in cases:
            with self.subTest(label):
                if before_import:
                    before_import()
                self.source.write_bytes(content)
                before = self.query("SELECT id FROM documents WHERE id != ?", (self.other,))
                r = self.ingest(self.source, make_run(self.runs / label, self.source, [[label + "的转录文本"]]),
                                "--replace")
                self.assertEqual(r.code, 0, r)
                new_doc = r.json["doc_id"]
                self.assertEqual(r.json["replaced_documents"], 1)
                docs = self.query("SELECT id FROM documents ORDER BY id != ?", (self.other,))
                self.assertEqual(sorted(d[0] for d in docs), sorted([self.other, new_doc]))
                self.assertNotIn((new_doc,), before)
                self.assertEqual(self.query("SELECT COUNT(*), MIN(file_hash) FROM raw_files r JOIN documents d "
                                            "ON d.raw_file_id = r.id WHERE d.id = ?", (new_doc,)),
                                 [(1, hashlib.sha256(content).hexdigest())])
                self.assertEqual(self.query("SELECT COUNT(*) FROM raw_files"), [(2,)])
                self.assertEqual(self.fts_docs("旧的转录文本"), [])
                self.assertEqual(self.fts_docs(label + "的转录文本"), [new_doc])
                self.assertEqual(self.fts_docs("其他文件的文本"), [self.other])
                # The person stays known as found in the file; its events went.
                self.assertEqual(self.query("SELECT first_seen_doc_id FROM entities_persons"), [(new_doc,)])
                self.assertEqual(self.query("SELECT COUNT(*) FROM entities_events"), [(0,)])
                self.assert_clean()


class ReplacedRunFolderTest(IngestFixture):
    """A replaced document's run folder (its transcript and page images)
    goes once the new version is in and no stored row names anything in it;
    one still named, one an engine is writing, the new run's own and one
    outside the case's runs are kept."""

    def test_the_old_run_folder_goes_only_when_nothing_names_it(self):
        def other_page_points_into(old_run):
            with self.vault.connect() as conn:
                conn.execute("UPDATE pages SET image_rel_path = ? WHERE doc_id = ?",
                             ("out/vault/runs/c1/{}/_pages/page-0001.png".format(old_run.name), self.other))

        def engine_writes(old_run):
            held = open(old_run / ".lock", "a+b")
            self.addCleanup(held.close)
            fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)

        other = write_file(self.vault.root / "proj" / "其他.pdf", b"other")
        self.other = self.ingest(other, make_run(self.runs / "其他", other, [["其他文件的文本"]])).json["doc_id"]
        outside = self.vault.root / "elsewhere_runs"
        # (label, before the new version, whether the new version has new content, where the old run was, removed)
        cases = [
            ("changed content", None, True, None, True),
            ("a row of another document still names it", other_page_points_into, True, None, False),
            ("an engine is writing it", engine_writes, True, None, False),
            ("the same content into the same folder", None, False, None, False),
            ("a run folder outside the case's runs", None, True, outside, False),
        ]
        for i, (label, before, changed, parent, removed) in enumerate(cases):
            with self.subTest(label):
                source = write_file(self.vault.root / "proj" / "合同{}.pdf".format(i), "合同 v1 {}".format(i).encode())
                old_run = make_run((parent or self.runs) / "合同{}".format(i), source, [["旧的转录文本"]])
                self.assertEqual(self.ingest(source, old_run).code, 0)
                if before:
                    before(old_run)
                if changed:
                    source.write_bytes(b"contract v2 " + label.encode("utf-8"))
                    new_run = make_run(self.runs / "合同{}_v2".format(i), source, [["新的转录文本"]])
                else:
                    new_run = make_run(old_run, source, [["新的转录文本"]])
                r = self.ingest(source, new_run, "--replace")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.json["replaced_documents"], 1)
                self.assertEqual(old_run.exists(), not removed)
                self.assertTrue((new_run / "_pages" / "page-0001.png").is_file())
                (md,) = self.query("SELECT markdown_rel_path FROM documents WHERE id = ?", (r.json["doc_id"],))[0]
                self.assertTrue((self.vault.root / md).is_file())
                # The folder kept for a row that names it is said so.
                named = label == "a row of another document still names it"
                self.assertEqual(r.json["kept_run_folders"], ["out/vault/runs/c1/" + old_run.name] if named else [])
                self.assert_clean()
        # The other document's folder was never touched.
        self.assertTrue((self.runs / "其他" / "transcript.md").is_file())


class FailureTest(IngestFixture):
    def test_handled_failures_are_one_line_and_write_nothing(self):
        v = self.vault
        good = write_file(v.root / "good.pdf", b"good")
        empty = write_file(v.root / "empty.pdf", b"")
        fifo = v.root / "fifo.pdf"
        os.mkfifo(fifo)
        good_run = make_run(self.runs / "good", good, [["正文一"], ["正文二"]])
        other = write_file(v.tmp / "other.pdf", b"other file")
        other_run = make_run(self.runs / "other", other, [["别的文件"]])
        no_blocks = self.runs / "no_blocks"
        no_blocks.mkdir(parents=True)

        def broken_run(name, lines):
            run = make_run(self.runs / name, good, [["正文"]])
            (run / "blocks.jsonl").write_text("".join(line + "\n" for line in lines), encoding="utf-8")
            return run

        doc_line = json.dumps({"record": "document", "source_sha256": hashlib.sha256(b"good").hexdigest()})
        page = json.dumps({"record": "page", "page": 1, "image": None, "width": 0, "height": 0})
        page2 = json.dumps({"record": "page", "page": 2, "image": None, "width": 0, "height": 0})
        blk = json.dumps({"record": "block", "page": 1, "block_index": 1, "content_text": "正文"}, ensure_ascii=False)
        cases = [
            ("unknown case", dict(case_id="无此案"), "案件不存在: 无此案"),
            ("no run folder", dict(run=self.runs / "missing"), "运行目录不存在"),
            ("no blocks.jsonl", dict(run=no_blocks), "运行目录中没有 blocks.jsonl"),
            ("no source", dict(source=v.root / "missing.pdf"), "无法读取源文件"),
            ("empty source", dict(source=empty), "源文件为空"),
            ("source is a pipe", dict(source=fifo), "源文件不是普通文件"),
            ("another file's run", dict(run=other_run), "内容摘要不同"),
            ("first line no document", dict(run=broken_run("b1", [page, blk])), "第 1 行无效"),
            ("not JSON mid-file", dict(run=broken_run("b2", [doc_line, page, blk, "{oops", page2])), "第 4 行无效"),
            ("block before its page", dict(run=broken_run("b3", [doc_line, blk, page])), "第 2 行无效"),
            ("pages out of order", dict(run=broken_run("b4", [doc_line, page2, page])), "第 3 行无效"),
            ("block without text", dict(run=broken_run("b5", [doc_line, page, json.dumps(
                {"record": "block", "page": 1, "block_index": 1, "content_text": None})])), "第 3 行无效"),
            ("no pages", dict(run=broken_run("b6", [doc_line])), "没有页面"),
        ]
        for label, changes, text in cases:
            with self.subTest(label):
                r = self.ingest(changes.get("source", good), changes.get("run", good_run),
                                case_id=changes.get("case_id", CASE))
                self.assertEqual(r.code, 2, r)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(text, r.stderr)
                self.assertEqual(set(self.counts().values()), {0})
                sources = v.db.parent / "sources"
                self.assertEqual([p for p in sources.rglob("*") if p.is_file()] if sources.exists() else [], [])


class StreamingTest(IngestFixture):
    def peak_rss_kib(self, source, run):
        argv = [PYTHON, "-m", "core.cli", "--db", str(self.vault.db), "--vault-root", str(self.vault.root),
                "ingest", "--case-id", CASE, "--output-dir", str(run), "--source-file", str(source), "--replace"]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONUTF8": "1", "PYTHONDONTWRITEBYTECODE": "1"}
        proc = subprocess.Popen(argv, cwd=self.vault.root, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _pid, status, usage = os.wait4(proc.pid, 0)
        finally:
            proc.returncode = 0  # reaped above
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return usage.ru_maxrss

    def test_memory_does_not_follow_the_size_of_blocks_jsonl(self):
        source = write_file(self.vault.root / "a.pdf", b"a")
        small = make_run(self.runs / "small", source, [["正文"]])
        # 80 MB of lines of a kind added later: read and passed over.
        filler = json.dumps({"record": "later-kind", "data": "字" * 10000}, ensure_ascii=False)
        large = make_run(self.runs / "large", source, [["正文"]], tail_lines=[filler] * 2700)
        self.assertGreater((large / "blocks.jsonl").stat().st_size, 80 * 10 ** 6)
        base = self.peak_rss_kib(source, small)
        grown = self.peak_rss_kib(source, large)
        self.assertLess(grown - base, 20 * 1024, (base, grown))


if __name__ == "__main__":
    unittest.main()
