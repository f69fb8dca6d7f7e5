"""The redaction subcommands run as the back end runs them: the scan builds
the map from entities and patterns and never changes a token, the export
leaves no original or alias in any mode and refuses rather than leak, the
backup is a 0600 file listed in its folder's manifest, and restoring gives
the original text back from text, Markdown and Word files."""

import io
import json
import os
import stat
import unittest
import zipfile

from support import Vault, write_file

from core import files, redaction

ID_CARD = "11010519491231002X"
PHONE = "13812345678"
ORIGINALS = ("张三", "李四", "小李", "北京某某科技有限公司", ID_CARD, PHONE)

TRANSCRIPT = [
    ["原告张三诉被告李四借款合同纠纷。", "张三身份证号 " + ID_CARD + "，电话 " + PHONE + "。"],
    ["小李（即李四）向北京某某科技有限公司借款。", "落款：北京某某科技有限公司"],
]


class RedactionTest(unittest.TestCase):
    def setUp(self):
        self.vault = Vault(self)
        self.vault.add_case("c1")
        self.vault.execute("UPDATE cases SET name = '张三诉李四借款纠纷' WHERE id = 'c1'")
        self.vault.add_document("d1", "c1", title="张三的起诉状", pages=TRANSCRIPT, scope="confirmed")
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, id_card_or_code) "
                         "VALUES ('p1', 'c1', '张三', 'plaintiff', ?)", (ID_CARD,))
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role) "
                         "VALUES ('p2', 'c1', '李四', 'defendant')")
            conn.execute("INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) "
                         "VALUES ('s1', 'c1', 'd1', '北京某某科技有限公司')")
        self.out = self.vault.tmp / "导出"
        self.out.mkdir()

    def scan(self):
        r = self.vault.run("redact-scan", "--case-id", "c1", pythonpath=True)
        self.assertEqual(r.code, 0, r)
        return r.json

    def entries(self):
        with self.vault.connect() as conn:
            return {row[0]: row[1:] for row in conn.execute(
                "SELECT original_text, token, category, enabled, source, aliases_json FROM case_redaction_entries "
                "WHERE case_id = 'c1'")}

    def add_alias(self, original, alias):
        self.vault.execute("UPDATE case_redaction_entries SET aliases_json = ? WHERE original_text = ?",
                           (json.dumps([alias], ensure_ascii=False), original))

    def export(self, mode, output, *extra):
        return self.vault.run("redact-export", "--case-id", "c1", "--mode", mode, "--output", output, *extra)

    def manifest(self, folder):
        return json.loads((folder / redaction.MANIFEST_NAME).read_text(encoding="utf-8"))["exports"]

    def test_scan_finds_entities_and_patterns_and_keeps_every_token(self):
        result = self.scan()
        entries = self.entries()
        self.assertEqual(entries["张三"][1], "person")
        self.assertEqual(entries["李四"][1], "person")
        self.assertEqual(entries["北京某某科技有限公司"][1], "org")
        self.assertEqual(entries[ID_CARD][1], "id_number")
        self.assertEqual(entries[PHONE][1], "phone")
        self.assertRegex(entries["张三"][0], r"^\[人物_[2-9A-HJ-NP-Z]{4}\]$")
        self.assertEqual(result["added"], len(entries))
        self.assertEqual(result["scanned_blocks"], 4)
        self.assertEqual(result["total_entries"], result["enabled_entries"])
        with self.vault.connect() as conn:
            at, blocks = conn.execute(
                "SELECT redaction_scanned_at, redaction_scanned_blocks FROM cases WHERE id = 'c1'").fetchone()
        self.assertTrue(at)
        self.assertEqual(blocks, 4)

        # The lawyer disables one entry and edits nothing else; a second scan
        # adds nothing and changes no token, flag or source.
        self.vault.execute("UPDATE case_redaction_entries SET enabled = 0 WHERE original_text = ?", (PHONE,))
        before = self.entries()
        again = self.scan()
        self.assertEqual(again["added"], 0)
        self.assertEqual(self.entries(), before)

    def test_an_address_mapped_with_its_lead_word_becomes_one_entry(self):
        self.vault.add_document("d4", "c1", title="补充", pages=[["原告住北京市朝阳区建国路88号。"]], scope="confirmed")
        # An earlier scan kept the "住".
        self.vault.execute("INSERT INTO case_redaction_entries (id, case_id, category, original_text, token) VALUES "
                           "('old', 'c1', 'address', '住北京市朝阳区建国路88号', '[地址_AB23]')")
        self.scan()
        addresses = [(o, t) for o, (t, c, *_r) in self.entries().items() if c == "address"]
        self.assertEqual(addresses, [("北京市朝阳区建国路88号", "[地址_AB23]")])
        r = self.export("single_md", self.out / "址.md")
        self.assertEqual(r.code, 0, r)
        self.assertIn("原告住[地址_AB23]。", (self.out / "址.md").read_text(encoding="utf-8"))

    def test_an_id_whose_check_digit_fails_is_an_id_where_the_text_calls_it_one(self):
        # Read first where nothing labels it (a payee line), then after
        # 公民身份号码: the label tells what the digits are, whichever
        # document the scan meets first.
        bad_id = "310115198005061234"
        self.assertFalse(redaction.id_check_ok(bad_id))
        self.vault.add_document("d0", "c1", title="转账凭证", pages=[["收款人 王五 " + bad_id]], scope="confirmed")
        self.vault.add_document("d9", "c1", title="判决书", pages=[["被告王五，公民身份号码" + bad_id + "。"]],
                                scope="confirmed")
        self.scan()
        self.assertEqual(self.entries()[bad_id][1], "id_number")

    def test_what_only_the_summary_shows_is_mapped_too(self):
        # A purpose the lawyer typed, with a phone number no page holds.
        self.vault.execute("UPDATE documents SET proof_purpose = '证明借款人电话为13911112222' WHERE id = 'd1'")
        self.scan()
        self.assertEqual(self.entries()["13911112222"][1], "phone")
        r = self.export("single_md", self.out / "摘要.md")
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("13911112222", (self.out / "摘要.md").read_text(encoding="utf-8"))

    def test_held_and_excluded_documents_are_not_read(self):
        self.vault.add_document("held", "c1", title="待确认", pages=[["王五 13900001111"]])
        self.vault.execute("UPDATE documents SET pending_entity_count = 2 WHERE id = 'held'")
        self.vault.add_document("out", "c1", title="排除", pages=[["赵六 13700002222"]], scope="excluded")
        result = self.scan()
        self.assertEqual(result["scanned_blocks"], 4)
        self.assertNotIn("13900001111", self.entries())
        self.assertNotIn("13700002222", self.entries())

    def test_every_mode_exports_no_original_or_alias_and_restores_back(self):
        self.scan()
        self.add_alias("李四", "小李")
        cases = [("single_md", self.out / "包.md"), ("single_docx", self.out / "包.docx"),
                 ("folder_md", self.out / "文件夹")]
        for mode, target in cases:
            with self.subTest(mode=mode):
                r = self.export(mode, target)
                self.assertEqual(r.code, 0, r)
                result = r.json
                self.assertEqual(result["export_mode"], mode)
                self.assertEqual(result["docs_exported"], 1)
                self.assertEqual(result["pages_exported"], 2)
                self.assertEqual(result["residual_warnings"], [])
                self.assertGreater(result["total_replacements"], 8)
                if mode == "folder_md":
                    names = sorted(n for n in os.listdir(target) if n != redaction.MANIFEST_NAME)
                    self.assertEqual(names[0], "00_案件摘要.md")
                    texts = [(target / n).read_text(encoding="utf-8") + n for n in names]
                    self.assertEqual(sorted(self.manifest(target)), names)
                elif mode == "single_docx":
                    from core.redact_export import docx_text
                    texts = [docx_text(target.read_bytes())]
                    self.assertIn(target.name, self.manifest(self.out))
                else:
                    texts = [target.read_text(encoding="utf-8")]
                    # The summary comes first.
                    self.assertLess(texts[0].index("案件摘要"), texts[0].index("第 1 页"))
                for text in texts:
                    for original in ORIGINALS:
                        self.assertNotIn(original, text)
                    self.assertNotIn("original_text", text)

        bundle = (self.out / "包.md").read_text(encoding="utf-8")
        r = self.vault.run("redact-restore-text", "--case-id", "c1", stdin={"text": bundle})
        self.assertEqual(r.code, 0, r)
        restored = r.json["restored_text"]
        for line in sum(TRANSCRIPT, []):
            # The alias comes back as the original it stands for.
            self.assertIn(line.replace("小李", "李四"), restored)
        self.assertEqual(r.json["unresolved_tokens"], [])

        before = self.entries()
        self.scan()
        self.assertEqual(self.entries(), before)

    def test_an_entity_wrapped_across_two_blocks_of_a_page_is_mapped_hidden_and_checked(self):
        # A page read line by line (OCR, or a case stored before lines were
        # joined): the address and the identity number each run from one
        # block into the next, another address over a line break inside a
        # block, so no line holds them whole.
        wrapped = ["原告王小明，男，住北京市朝阳区建国", "路88号，公民身份号码110105197504", "120031。",
                   "被告住上海市浦东新区世纪\n大道100号。"]
        self.vault.add_document("d5", "c1", title="补充", pages=[wrapped], scope="confirmed")
        self.scan()
        entries = self.entries()
        self.assertEqual(entries["北京市朝阳区建国路88号"][1], "address")
        self.assertEqual(entries["上海市浦东新区世纪大道100号"][1], "address")
        self.assertEqual(entries["110105197504120031"][1], "id_number")
        pieces = ("北京市", "建国", "路88号", "110105197504", "120031", "浦东", "大道100号")
        for mode, target in (("single_md", self.out / "折.md"), ("single_docx", self.out / "折.docx"),
                             ("folder_md", self.out / "折")):
            with self.subTest(mode=mode):
                r = self.export(mode, target)
                self.assertEqual(r.code, 0, r)
                if mode == "folder_md":
                    text = "".join(p.read_text(encoding="utf-8") for p in sorted(target.glob("*.md")))
                elif mode == "single_docx":
                    from core.redact_export import docx_text
                    text = docx_text(target.read_bytes())
                else:
                    text = target.read_text(encoding="utf-8")
                for piece in pieces:
                    self.assertNotIn(piece, text)
                self.assertIn("原告[人物_", text)
                self.assertIn("，男，住" + entries["北京市朝阳区建国路88号"][0], text)
                self.assertIn("，公民身份号码" + entries["110105197504120031"][0], text)
                self.assertIn("被告住" + entries["上海市浦东新区世纪大道100号"][0], text)

        # Without its entry the wrapped address would leave in clear: the
        # leak check reads across the line break and refuses the bundle.
        self.vault.execute("DELETE FROM case_redaction_entries WHERE category = 'address'")
        r = self.export("single_md", self.out / "漏.md")
        self.assertEqual(r.code, 1, r)
        self.assertIn("导出泄露自检未通过", r.stderr)
        self.assertIn("处地址", r.stderr)
        self.assertFalse((self.out / "漏.md").exists())

    def test_numbers_in_groups_are_one_entry_each_and_restore_as_their_entry(self):
        # Each way of writing a number, with the entry it must be and how
        # the bundle must not show it.
        page = ["身份证号：310115 198005061234，手机 138 0013 8000，", "另一手机139-0013-9000，",
                "账户6217 0012 3456 7890 123（尾号 0123）于2023年1月23日开户。"]
        forms = [("310115 198005061234", "id_number", "310115198005061234"),
                 ("138 0013 8000", "phone", "13800138000"), ("139-0013-9000", "phone", "13900139000"),
                 ("6217 0012 3456 7890 123", "bank_account", "6217001234567890123"),
                 ("尾号 0123", "bank_account", "6217001234567890123")]
        self.vault.add_document("d6", "c1", title="补充", pages=[page], scope="confirmed")
        self.scan()
        entries = self.entries()
        for written, category, original in forms:
            with self.subTest(written):
                self.assertEqual(entries[original][1], category)
                self.assertIn(written, json.loads(entries[original][4]))
        # The ID's parts are no accounts of their own.
        self.assertNotIn("198005061234", entries)
        self.assertNotIn("310115198005", entries)

        r = self.export("single_md", self.out / "组.md")
        self.assertEqual(r.code, 0, r)
        bundle = (self.out / "组.md").read_text(encoding="utf-8")
        for written, _category, _original in forms:
            self.assertNotIn(written, bundle)
        for piece in ("310115", "0013", "0123"):
            self.assertNotIn(piece, bundle)
        self.assertIn("于2023年1月23日开户", bundle)
        # Every way of writing a number is its entry's one token, and comes
        # back as the entry's text.
        for written, _category, original in forms:
            self.assertIn(entries[original][0], bundle)
        r = self.vault.run("redact-restore-text", "--case-id", "c1", stdin={"text": bundle})
        self.assertEqual(r.json["unresolved_tokens"], [])
        restored = "\n".join(page)
        for written, _category, original in forms:
            restored = restored.replace(written, original)
        self.assertIn(restored, r.json["restored_text"])

    def test_a_name_wrapped_over_a_line_or_a_block_seam_is_its_one_token(self):
        page = ["经办人为被告李\n四本人，", "原告张", "三对材料无异议。"]
        self.vault.add_document("d7", "c1", title="情况说明", pages=[page], scope="confirmed")
        self.scan()
        tokens = {o: v[0] for o, v in self.entries().items()}
        # The name's token stands where it begins; the restore gives the
        # name back there, and the line it ran into keeps the rest of its text.
        restored = ["经办人为被告李四\n本人，", "原告张三", "对材料无异议。"]
        for mode, target in (("single_md", self.out / "折.md"), ("single_docx", self.out / "折.docx")):
            with self.subTest(mode=mode):
                self.assertEqual(self.export(mode, target).code, 0)
                back = self.out / ("还原_" + target.name)
                r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", target, "--output", back)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.json["unresolved_tokens"], [])
                if mode == "single_md":
                    bundle = target.read_text(encoding="utf-8")
                    self.assertIn("经办人为被告{}\n本人，\n原告{}\n对材料".format(tokens["李四"], tokens["张三"]), bundle)
                    self.assertIn("\n".join(restored), back.read_text(encoding="utf-8"))
                else:
                    import docx
                    self.assertEqual([p.text for p in docx.Document(back).paragraphs if p.text in restored
                                      or p.text.startswith("经办人")], restored)

    def test_no_summary_and_unknown_mode(self):
        self.scan()
        r = self.export("single_md", self.out / "无摘要.md", "--no-summary")
        self.assertEqual(r.code, 0, r)
        self.assertNotIn("案件摘要", (self.out / "无摘要.md").read_text(encoding="utf-8"))
        r = self.export("pdf", self.out / "x.pdf")
        self.assertEqual((r.code, r.stderr.strip()), (2, "不支持的导出模式: pdf"))

    def test_refusals_leave_no_bundle_behind(self):
        self.scan()
        cases = []
        # A control character between the letters of a name escapes the
        # replacement, then Word drops it: the check finds the name.
        self.vault.add_document("d2", "c1", title="附件", pages=[["张\x01三"]], scope="confirmed")
        cases.append(("single_docx", "包.docx", 1, "未替换的敏感原文"))
        for mode, name, code, text in cases:
            r = self.export(mode, self.out / name)
            self.assertEqual(r.code, code, r)
            self.assertIn(text, r.stderr)
            for original in ORIGINALS:
                self.assertNotIn(original, r.stderr)
        self.assertEqual(os.listdir(self.out), [])

        # Entries that exist but are all disabled: refused, not exported in clear.
        self.vault.execute("UPDATE case_redaction_entries SET enabled = 0")
        r = self.export("single_md", self.out / "明文.md")
        self.assertEqual((r.code, r.stderr.strip()), (1, "没有启用的脱敏规则"))
        self.assertEqual(os.listdir(self.out), [])

    def test_numbers_outside_the_map_fail_the_export_counted(self):
        self.vault.add_document("d3", "c1", title="补充", pages=[["另一号码 13911112222"]], scope="confirmed")
        self.vault.execute("UPDATE documents SET pending_entity_count = 0")
        self.scan()
        self.vault.execute("DELETE FROM case_redaction_entries WHERE original_text = '13911112222'")
        r = self.export("single_md", self.out / "泄露.md")
        self.assertEqual(r.code, 1, r)
        self.assertIn("1 处电话", r.stderr)
        self.assertIn("泄露.md", r.stderr)
        self.assertNotIn("13911112222", r.stderr)
        self.assertEqual(os.listdir(self.out), [])
        # What the lawyer disabled stays in clear by choice, and passes.
        self.scan()
        self.vault.execute("UPDATE case_redaction_entries SET enabled = 0 WHERE original_text = '13911112222'")
        r = self.export("single_md", self.out / "保留.md")
        self.assertEqual(r.code, 0, r)
        self.assertIn("13911112222", (self.out / "保留.md").read_text(encoding="utf-8"))

    def test_texts_kept_in_clear_by_a_disabled_entry_are_told_not_passed_silently(self):
        # The identity number's check digit fails, as typed in a file: the
        # label still makes it the person's identity number.
        bad_id, phone, account = "110101197904041234", "13900001111", "6222020200011112222"
        self.assertFalse(redaction.id_check_ok(bad_id))
        self.vault.add_document("d4", "c1", title="补充材料", scope="confirmed", pages=[[
            "原告身份证号" + bad_id + "，电话 " + phone + "。", "收款账户 " + account + "，再次致电 " + phone + "。"]])
        self.vault.execute("UPDATE documents SET pending_entity_count = 0")
        self.scan()
        cases = [((bad_id,), "已停用条目保留明文：导出内容中有 1 处明文（1 处证件号），来自 1 个已停用的对照表条目，"
                             "请确认这些原文可以随卷宗对外提供"),
                 ((phone,), "已停用条目保留明文：导出内容中有 2 处明文（2 处电话），来自 1 个已停用的对照表条目，"
                            "请确认这些原文可以随卷宗对外提供"),
                 ((bad_id, phone, account), "已停用条目保留明文：导出内容中有 4 处明文（2 处电话、1 处银行账号、1 处证件号），"
                                            "来自 3 个已停用的对照表条目，请确认这些原文可以随卷宗对外提供")]
        for n, (kept, warning) in enumerate(cases):
            with self.subTest(kept=kept):
                self.vault.execute("UPDATE case_redaction_entries SET enabled = 1")
                for text in kept:
                    self.vault.execute("UPDATE case_redaction_entries SET enabled = 0 WHERE original_text = ?", (text,))
                target = self.out / "保留{}.md".format(n)
                r = self.export("single_md", target, "--no-summary")
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.json["residual_warnings"], [warning])
                bundle = target.read_text(encoding="utf-8")
                for text in (bad_id, phone, account):
                    self.assertEqual(text in bundle, text in kept, text)
        # With every entry on, nothing is kept and the check passes.
        self.vault.execute("UPDATE case_redaction_entries SET enabled = 1")
        r = self.export("single_md", self.out / "全替换.md", "--no-summary")
        self.assertEqual((r.code, r.json["residual_warnings"]), (0, []))

    def test_an_unmapped_number_the_text_calls_an_identity_number_is_refused_as_one(self):
        # Unlabelled first (read as an account), then after its label: the
        # refusal names it as the scan maps it, an identity number.
        bad_id = "310101199001011237"
        self.assertFalse(redaction.id_check_ok(bad_id))
        self.vault.add_document("d5", "c1", title="转账凭证", pages=[["收款人 王五 " + bad_id]], scope="confirmed")
        self.vault.add_document("d6", "c1", title="判决书", pages=[["被告王五，公民身份号码" + bad_id + "。"]],
                                scope="confirmed")
        self.scan()
        self.assertEqual(self.entries()[bad_id][1], "id_number")
        self.vault.execute("DELETE FROM case_redaction_entries WHERE original_text = ?", (bad_id,))
        r = self.export("single_md", self.out / "漏.md", "--no-summary")
        self.assertEqual(r.code, 1, r)
        self.assertIn("仍含有 2 处未替换的敏感原文（2 处证件号；位于 漏.md）", r.stderr)
        check = redaction.LeakCheck([], [("bank_account", bad_id), ("id_number", bad_id)])
        self.assertEqual(check.count("收款人 " + bad_id), {"id_number": 1})

    def test_layout_notes_are_no_page_text_of_any_bundle(self):
        self.scan()
        self.vault.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, section_key, content_text) "
                           "VALUES ('d1_p1_note', 'c1', 'd1', 'd1_p1', 9, 'layout_overview', "
                           "'PDF 文字层直接提取：2 个文本块')")
        from core.redact_export import docx_text
        for mode, target in (("single_md", self.out / "注.md"), ("single_docx", self.out / "注.docx"),
                             ("folder_md", self.out / "注")):
            with self.subTest(mode=mode):
                r = self.export(mode, target)
                self.assertEqual(r.code, 0, r)
                if mode == "single_docx":
                    text = docx_text(target.read_bytes())
                elif mode == "folder_md":
                    text = "".join(p.read_text(encoding="utf-8") for p in sorted(target.glob("*.md")))
                else:
                    text = target.read_text(encoding="utf-8")
                self.assertIn("原告[人物_", text)
                self.assertNotIn("文字层直接提取", text)
                self.assertNotIn("个文本块", text)

    def test_leak_check_counts_numbers_full_width_ones_too(self):
        wide = "".join(chr(0xFF10 + int(d)) for d in "13911112222")
        check = redaction.LeakCheck([], [])
        cases = [("电话 13911112222 与 " + ID_CARD, {"id_number": 1, "phone": 1}),
                 ("电话 " + wide, {"phone": 1}),
                 ("电话 139 1111 2222、+86 139-1111-2222", {"phone": 2}),
                 ("账号 6222 0212 3456 7890 123 与 31050161393600001234", {"bank_account": 2}),
                 ("交易时间 20230115093012，金额 12345678901234.50", {}),
                 # A check digit that fails hides nothing: an identity number
                 # where the text calls it one, else as long as an account.
                 ("身份证号110101197904041234", {"id_number": 1}),
                 ("公民身份号码：\n110101 19790404 1234", {"id_number": 1}),
                 ("收款人 110101197904041234", {"bank_account": 1}),
                 ("[电话_AB23] 与 [银行账号_CD45]", {}),
                 ('{"original_text": "x"}', {})]
        for text, counts in cases:
            with self.subTest(text=text):
                self.assertEqual(check.count(text), counts)
        self.assertEqual(redaction.residual_warnings('{"original_text": "x"}'), ["导出内容中含有脱敏对照表数据"])

    def test_leak_check_counts_a_number_a_line_end_broke(self):
        # What text imported before wrapped lines were joined still shows:
        # one space or one line break inside an identity number or account.
        mapped = {"original_text": "6222020200099988877", "token": "[银行账号_AB23]", "category": "bank_account"}
        check = redaction.LeakCheck([mapped], [("bank_account", "31050161393600001234")])
        cases = [
            # (text, counts)
            ("身份证号1101011979 04041234，住北京市", {"id_number": 1}),
            ("被告吴芳，公民身份号码110105198806\n061268，住丰台区", {"id_number": 1}),
            ("证人王五 1101051949\n1231002X 到庭", {"id_number": 1}),
            ("证人王五 1101051949 1231002X 到庭", {"id_number": 1}),
            ("转入62220202000 99988877", {"bank_account": 1}),
            ("转入62220202000\r\n99988877", {"bank_account": 1}),
            ("收款方3105016139 3600001234", {"bank_account": 1}),
            ("原告通过账户62220202000 99988877向被告转账", {"bank_account": 1}),
            ("卡号：62170000 1234567890", {"bank_account": 1}),
            # Figures side by side are no number: too few digits, a check
            # digit that fails with no word calling it one, two breaks.
            ("借款人民币12 0,000元", {}),
            ("余额 1234567890 12345 元", {}),
            ("编号 1101011979 04041236", {}),
            ("证人王五 110105 1949\n1231002X", {}),
            ("[银行账号_AB23] 12 笔", {}),
        ]
        for text, counts in cases:
            with self.subTest(text):
                self.assertEqual(check.count(text), counts)

    def test_an_account_a_line_end_broke_fails_the_export_until_the_scan_maps_it(self):
        self.scan()
        self.vault.add_document("d3", "c1", title="转账凭证", pages=[["原告通过账户62220202000 99988877向被告转账。"]],
                                scope="confirmed")
        self.vault.execute("UPDATE documents SET pending_entity_count = 0")
        r = self.export("single_md", self.out / "泄露.md")
        self.assertEqual(r.code, 1, r)
        self.assertIn("1 处银行账号", r.stderr)
        self.assertNotIn("99988877", r.stderr)
        self.assertEqual(os.listdir(self.out), [])
        # The scan maps the joined digits with the split form as their alias.
        self.scan()
        token, category, _enabled, _source, aliases = self.entries()["6222020200099988877"]
        self.assertEqual((category, json.loads(aliases)), ("bank_account", ["62220202000 99988877"]))
        r = self.export("single_md", self.out / "脱敏.md")
        self.assertEqual(r.code, 0, r)
        text = (self.out / "脱敏.md").read_text(encoding="utf-8")
        self.assertIn("原告通过账户{}向被告转账".format(token), text)
        self.assertNotIn("99988877", text)

    def test_a_split_account_the_map_knows_whole_takes_its_token(self):
        # The ledger knows the account whole; the page shows it split.
        self.vault.add_document("d3", "c1", title="转账凭证", pages=[["原告通过账户62220202000 99988877向被告转账。"]],
                                scope="confirmed")
        self.vault.execute("UPDATE documents SET pending_entity_count = 0")
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO entities_finance (id, case_id, doc_id, payer_name, payer_account, amount_cents) "
                         "VALUES ('f1', 'c1', 'd3', '张三', '6222020200099988877', 100)")
        self.scan()
        token = self.entries()["6222020200099988877"][0]
        r = self.export("folder_md", self.out / "包")
        self.assertEqual(r.code, 0, r)
        text = "".join(f.read_text(encoding="utf-8") for f in (self.out / "包").glob("*.md"))
        self.assertIn("原告通过账户{}向被告转账".format(token), text)
        self.assertNotIn("99988877", text)

    def add_event(self, event_id, sentence, persons=()):
        from core import fact_rules
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO entities_events (id, case_id, doc_id, event_date_raw, event_date_sort, "
                         "involved_persons, event_title, event_summary) VALUES (?, 'c1', 'd2', '2021年', '2021', ?, ?, ?)",
                         (event_id, json.dumps(list(persons), ensure_ascii=False),
                          fact_rules.clip(sentence, fact_rules.TITLE_CHARS),
                          fact_rules.clip(sentence, fact_rules.SUMMARY_CHARS)))

    def test_a_clipped_timeline_title_shows_no_fragment_of_a_name_or_number(self):
        company = "2021-09-10消费  - 12,345.67 572,654.33北京星河贸易有限公司"
        account = "2021年3月16日，原告通过中国工商银行账户6222020200012345678向被告李四转账支付借款800,000元。"
        self.vault.add_document("d2", "c1", title="银行流水", pages=[[company, account]], scope="confirmed")
        self.add_event("e1", company)
        self.add_event("e2", account, ["李四"])
        self.scan()
        entries = self.entries()
        # The clipped digits are no entry of their own.
        self.assertNotIn("6222020200012345", entries)
        org, acct, person = (entries[t][0] for t in ("北京星河贸易有限公司", "6222020200012345678", "李四"))
        for mode, out in (("single_md", self.out / "全量.md"), ("folder_md", self.out / "包"),
                          ("single_docx", self.out / "全量.docx")):
            with self.subTest(mode):
                r = self.export(mode, out)
                self.assertEqual(r.code, 0, r)
                if mode == "single_docx":
                    from core.redact_export import docx_text
                    text = docx_text(out.read_bytes())
                    self.assertIn("2021-09-10消费  - 12,345.67 572,654.33{}…\n".format(org), text)
                    self.assertIn("2021年3月16日，原告通过中国工商银行账户{}…\n".format(acct), text)
                else:
                    text = out.read_text(encoding="utf-8") if mode == "single_md" else \
                        (out / "00_案件摘要.md").read_text(encoding="utf-8")
                    self.assertIn("| 2021-09-10消费  - 12,345.67 572,654.33{}… | 2021-09-10消费  - 12,345.67 "
                                  "572,654.33{} |".format(org, org), text)
                    self.assertIn("| 2021年3月16日，原告通过中国工商银行账户{}… | 2021年3月16日，原告通过中国工商银行账户{}"
                                  "向被告{}转账".format(acct, acct, person), text)
                for fragment in ("北京星", "6222020200012345", "62220202"):
                    self.assertNotIn(fragment, text)

    def test_a_clipped_title_is_redacted_as_the_summary_it_was_clipped_from(self):
        # Two companies begin alike: the summary says which one the clip
        # cut, and a clip after a name's first character hides it too.
        first = "2021-09-10消费  - 12,345.67 572,654.33北京星河贸易有限公司"
        second = "2021-09-11消费  - 12,345.67 572,654.33北京星光科技有限公司"
        third = "2021年9月12日，原告通过中国工商银行向被告汇款人民币五十万元整，收款人张三。"
        self.vault.add_document("d2", "c1", title="银行流水", pages=[[first, second, third]], scope="confirmed")
        for n, sentence in enumerate((first, second, third)):
            self.add_event("e{}".format(n), sentence)
        self.scan()
        entries = self.entries()
        r = self.export("single_md", self.out / "全量.md")
        self.assertEqual(r.code, 0, r)
        text = (self.out / "全量.md").read_text(encoding="utf-8")
        for name, sentence in (("北京星河贸易有限公司", first), ("北京星光科技有限公司", second)):
            with self.subTest(name):
                self.assertIn("| {}{}… |".format(sentence[:-len(name)], entries[name][0]), text)
        self.assertIn("| 2021年9月12日，原告通过中国工商银行向被告汇款人民币五十万元整，收款人{}… |".format(
            entries["张三"][0]), text)
        for fragment in ("北京星", "张…"):
            self.assertNotIn(fragment, text)

    def test_a_known_person_and_the_word_after_the_name_is_that_person(self):
        # 曾 here says "once"; 王建曾 has no shorter person the case knows
        # and stays a name, as does 张三丰 (丰 is no such word).
        self.vault.add_document("d2", "c1", title="判决书", pages=[[
            "另查明，被告李娜曾于2021年8月8日向原告支付利息。", "被告李娜于2021年9月1日到庭。",
            "证人王建曾于2021年到庭。", "证人张三丰于2021年到庭。"]], scope="confirmed")
        with self.vault.connect() as conn:
            conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p3', 'c1', '李娜', 'defendant')")
        self.scan()
        entries = self.entries()
        self.assertNotIn("李娜曾", entries)
        self.assertIn("王建曾", entries)
        self.assertIn("张三丰", entries)
        r = self.export("single_md", self.out / "全量.md")
        self.assertEqual(r.code, 0, r)
        text = (self.out / "全量.md").read_text(encoding="utf-8")
        self.assertIn("被告{}曾于2021年8月8日".format(entries["李娜"][0]), text)

    def test_folder_export_never_replaces_a_file_it_did_not_write(self):
        self.scan()
        folder = self.out / "包"
        write_file(folder / "00_案件摘要.md", "律师的文件")
        r = self.export("folder_md", folder)
        self.assertEqual(r.code, 0, r)
        self.assertEqual((folder / "00_案件摘要.md").read_text(encoding="utf-8"), "律师的文件")
        self.assertTrue((folder / "00_案件摘要 (2).md").exists())

    def test_backup_is_0600_unlisted_and_never_through_a_link(self):
        self.scan()
        target = self.out / "对照表.json"
        r = self.vault.run("redact-backup", "--case-id", "c1", "--output", target)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        body = json.loads(target.read_text(encoding="utf-8"))
        self.assertEqual(len(body["entries"]), r.json["entry_count"])
        self.assertEqual(r.json["size_bytes"], target.stat().st_size)
        # An export manifest lists what was exported; the key is not.
        self.assertFalse((self.out / redaction.MANIFEST_NAME).exists())

        victim = self.vault.tmp / "victim.txt"
        write_file(victim, "keep")
        link = self.out / "link.json"
        os.symlink(victim, link)
        r = self.vault.run("redact-backup", "--case-id", "c1", "--output", link)
        self.assertEqual(r.code, 2, r)
        self.assertEqual(victim.read_text(), "keep")
        self.assertTrue(os.path.islink(link))

    def test_the_map_and_a_redacted_bundle_never_share_a_folder(self):
        self.scan()
        # Bundles of every kind, and one written before bundles were marked
        # as such in the manifest (its tokens tell what it is).
        bundles = [("single_md", "包.md"), ("single_docx", "包.docx"), ("folder_md", "文件夹")]
        for mode, name in bundles:
            with self.subTest(mode=mode):
                folder = self.out / mode
                folder.mkdir()
                target = folder / name
                self.assertEqual(self.export(mode, target).code, 0)
                held = target if mode == "folder_md" else folder
                before = sorted(os.listdir(held))
                r = self.vault.run("redact-backup", "--case-id", "c1", "--output", held / "对照表.json")
                self.assertEqual(r.code, 2, r)
                self.assertIn("存有脱敏导出的卷宗，对照表不能保存在这里", r.stderr)
                self.assertEqual(sorted(os.listdir(held)), before)
        unmarked = self.out / "single_md"
        manifest = json.loads((unmarked / redaction.MANIFEST_NAME).read_text(encoding="utf-8"))
        manifest["exports"]["包.md"].pop("redacted")
        (unmarked / redaction.MANIFEST_NAME).write_text(json.dumps(manifest), encoding="utf-8")
        r = self.vault.run("redact-backup", "--case-id", "c1", "--output", unmarked / "对照表.json")
        self.assertEqual(r.code, 2, r)

        # The other way round: a map file in the target folder, whatever its
        # name, fails the export of a bundle there, and nothing is written.
        internal = self.out / "内部"
        internal.mkdir()
        r = self.vault.run("redact-backup", "--case-id", "c1", "--output", internal / "备份.txt")
        self.assertEqual(r.code, 0, r)
        for mode, name in bundles:
            with self.subTest(mode=mode, backup_beside=True):
                target = internal / name if mode != "folder_md" else internal
                r = self.export(mode, target)
                self.assertEqual(r.code, 1, r)
                self.assertIn("导出泄露自检未通过：目标文件夹中有脱敏对照表文件（备份.txt）", r.stderr)
                self.assertEqual(sorted(os.listdir(internal)), ["备份.txt"])

    def test_restore_text_exact_fuzzy_and_unresolved(self):
        self.scan()
        token = self.entries()["张三"][0]
        core = token[1:-1]
        text = "{t}、{c}、【{c}】、[{c} 和 [人物_ZZZZ]、[人物_ZZZZ]".format(t=token, c=core)
        r = self.vault.run("redact-restore-text", "--case-id", "c1", stdin={"text": text})
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.json, {"restored_text": "张三、张三、张三、张三 和 [人物_ZZZZ]、[人物_ZZZZ]",
                                  "exact_replacements": 1, "fuzzy_replacements": 3,
                                  "unique_tokens_restored": 1, "unresolved_tokens": ["[人物_ZZZZ]"]})
        r = self.vault.run("redact-restore-text", "--case-id", "c1", stdin={"text": ""})
        self.assertEqual(r.json["restored_text"], "")
        r = self.vault.run("redact-restore-text", "--case-id", "c1", stdin=b"[1]")
        self.assertEqual(r.code, 2, r)

    def test_restore_files(self):
        self.scan()
        token = self.entries()["李四"][0]
        # Markdown and text with a BOM; the input is never replaced.
        src = self.out / "回来.md"
        write_file(src, ("\ufeff被告 " + token + "\n").encode("utf-8"))
        out = self.out / "还原.markdown"
        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", src, "--output", out)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(out.read_bytes(), "\ufeff被告 李四\n".encode("utf-8"))
        self.assertEqual((r.json["format"], r.json["exact_replacements"]), ("md", 1))
        self.assertIn("还原.markdown", self.manifest(self.out))

        same = [src, self.out / "." / "回来.md"]
        hard = self.out / "硬链接.md"
        os.link(src, hard)
        same.append(hard)
        for output in same:
            r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", src, "--output", output)
            self.assertEqual((r.code, r.stderr.strip()), (2, "输出文件不能与输入文件相同"))
        self.assertIn(token, src.read_text(encoding="utf-8"))

        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", self.out / "a.pdf", "--output",
                           self.out / "b.pdf")
        self.assertEqual(r.code, 2, r)

    def test_restore_never_replaces_an_existing_file(self):
        self.scan()
        token = self.entries()["李四"][0]
        src = self.out / "brief.md"
        write_file(src, ("被告 " + token + "\n").encode("utf-8"))
        out = self.out / "brief_已还原真名.md"
        # An earlier restore the lawyer edited since, then two more restores to the same name.
        write_file(out, "已修改的终稿\n".encode("utf-8"))
        got = []
        for _ in range(2):
            r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", src, "--output", out)
            self.assertEqual(r.code, 0, r)
            got.append(r.json["output_path"])
        self.assertEqual(got, [str(self.out / "brief_已还原真名_2.md"), str(self.out / "brief_已还原真名_3.md")])
        self.assertEqual(out.read_text(encoding="utf-8"), "已修改的终稿\n")
        for path in got:
            self.assertEqual(open(path, encoding="utf-8").read(), "被告 李四\n")
        manifest = self.manifest(self.out)
        self.assertIn("brief_已还原真名_3.md", manifest)
        # No temporary file is left beside them.
        self.assertEqual(sorted(p.name for p in self.out.glob("brief*")),
                         ["brief.md", "brief_已还原真名.md", "brief_已还原真名_2.md", "brief_已还原真名_3.md"])

    def test_restore_docx_keeps_styles_and_tables(self):
        import docx
        self.scan()
        token = self.entries()["张三"][0]
        document = docx.Document()
        document.add_heading("关于" + token, level=1)
        p = document.add_paragraph()
        p.add_run(token[:4]).bold = True  # a token split over two runs
        p.add_run(token[4:] + " 说")
        table = document.add_table(rows=1, cols=2)
        table.rows[0].cells[1].text = token[1:-1]
        src = self.out / "回来.docx"
        document.save(src)
        out = self.out / "还原.docx"
        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", src, "--output", out)
        self.assertEqual(r.code, 0, r)
        self.assertEqual((r.json["exact_replacements"], r.json["fuzzy_replacements"]), (2, 1))
        back = docx.Document(out)
        self.assertEqual(back.paragraphs[0].text, "关于张三")
        self.assertTrue(back.paragraphs[0].style.name.startswith("Heading"))
        self.assertEqual(back.paragraphs[1].text, "张三 说")
        self.assertTrue(back.paragraphs[1].runs[0].bold)
        self.assertEqual(back.tables[0].rows[0].cells[1].text, "张三")

        # Too many members: refused before the file is opened.
        bomb = self.out / "炸弹.docx"
        with zipfile.ZipFile(bomb, "w") as z:
            for i in range(5001):
                z.writestr("m{}".format(i), b"")
        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", bomb, "--output", self.out / "x.docx")
        self.assertEqual(r.code, 2, r)
        self.assertIn("成员过多", r.stderr)
        self.assertFalse((self.out / "x.docx").exists())


    def test_restore_docx_reaches_every_part_and_counts_what_is_left(self):
        import copy
        import docx
        from docx.oxml import parse_xml
        self.scan()
        t1, t2 = self.entries()["张三"][0], self.entries()["李四"][0]
        document = docx.Document()
        # Two paragraphs with the same text: a restore that skips one it
        # takes as seen leaves its tokens.
        for _ in range(2):
            document.add_paragraph("被告{}向原告{}借款".format(t2, t1))
        table = document.add_table(rows=2, cols=2)
        table.rows[0].cells[0].text = "被告{}向原告{}借款".format(t2, t1)
        cell = table.rows[1].cells[1]
        cell.paragraphs[0].add_run(t1[:3]).italic = True
        cell.paragraphs[0].add_run(t1[3:] + "（原告）")
        nested = cell.add_table(rows=1, cols=1)
        nested.rows[0].cells[0].text = "嵌套 " + t2
        section = document.sections[0]
        section.header.paragraphs[0].text = "页眉 " + t1
        section.footer.paragraphs[0].text = "页脚 " + t2 + " [人物_ZZZZ]"
        # A text box in a run, as Word writes it.
        box = parse_xml(
            '<w:r xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
            'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" '
            'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
            '<mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wps:txbx><w:txbxContent>'
            '<w:p><w:r><w:t>框内 ' + t2 + '</w:t></w:r></w:p></w:txbxContent></wps:txbx></w:drawing></mc:Choice>'
            '</mc:AlternateContent></w:r>')
        holder = document.add_paragraph("框前 ")
        holder._p.append(copy.deepcopy(box))
        src = self.out / "表格.docx"
        document.save(src)
        out = self.out / "表格_还原.docx"
        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", src, "--output", out)
        self.assertEqual(r.code, 0, r)
        # Everything but the one unknown token, counted after writing.
        self.assertEqual(r.json["unresolved_tokens"], ["[人物_ZZZZ]"])
        self.assertEqual(r.json["exact_replacements"], 11)
        back = docx.Document(out)
        self.assertEqual([p.text for p in back.paragraphs[:2]], ["被告李四向原告张三借款"] * 2)
        cells = back.tables[0].rows
        self.assertEqual(cells[0].cells[0].text, "被告李四向原告张三借款")
        self.assertEqual(cells[1].cells[1].paragraphs[0].text, "张三（原告）")
        self.assertTrue(cells[1].cells[1].paragraphs[0].runs[0].italic)
        self.assertIsNone(cells[1].cells[1].paragraphs[0].runs[1].italic)
        self.assertEqual(cells[1].cells[1].tables[0].rows[0].cells[0].text, "嵌套 李四")
        self.assertEqual(back.sections[0].header.paragraphs[0].text, "页眉 张三")
        self.assertEqual(back.sections[0].footer.paragraphs[0].text, "页脚 李四 [人物_ZZZZ]")
        with zipfile.ZipFile(out) as z:
            body = z.read("word/document.xml").decode("utf-8")
        self.assertIn("框内 李四", body)
        self.assertIsNone(redaction.TOKEN_RE.search(body))

        # A file with nothing left says so.
        r = self.vault.run("redact-restore-file", "--case-id", "c1", "--input", out, "--output", self.out / "再.docx")
        self.assertEqual(r.json["unresolved_tokens"], ["[人物_ZZZZ]"])


class NoHardLinksTest(unittest.TestCase):
    """Folders on FAT/exFAT sticks and many network shares refuse hard links
    with EPERM or ENOTSUP: restoring and exclusive Word writing still place
    the file under a free name there and still never replace one."""

    def setUp(self):
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.folder = self.dir.name

    def without_links(self, code):
        from unittest import mock

        def refuse(src, dst, *a, **k):
            raise OSError(code, os.strerror(code), dst)
        return mock.patch("os.link", refuse)

    def test_restore_and_exclusive_word_write_work_without_hard_links(self):
        import errno
        from core import docx_writer, redact_restore_file
        from core.common import CliError
        for code in sorted({errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EXDEV}):
            with self.subTest(errno=errno.errorcode[code]):
                out = os.path.join(self.folder, "{}_已还原.md".format(code))
                write_file(out, "律师改过的终稿\n".encode("utf-8"))
                with self.without_links(code):
                    placed = [redact_restore_file._place_under_free_name(
                        redaction.write_new_file(out, "被告 李四\n".encode("utf-8")), out) for _ in range(2)]
                stem = out[:-3]
                self.assertEqual(placed, [stem + "_2.md", stem + "_3.md"])
                self.assertEqual(open(out, encoding="utf-8").read(), "律师改过的终稿\n")
                for path in placed:
                    self.assertEqual(open(path, encoding="utf-8").read(), "被告 李四\n")
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)

                doc = os.path.join(self.folder, "{}.docx".format(code))
                with self.without_links(code):
                    self.assertGreater(docx_writer.write_docx(doc, "标题", "正文", {}, exclusive=True), 0)
                    first = open(doc, "rb").read()
                    with self.assertRaises(CliError):
                        docx_writer.write_docx(doc, "标题", "另一份正文", {}, exclusive=True)
                self.assertEqual(open(doc, "rb").read(), first)
                self.assertIn(os.path.basename(doc), json.loads(open(os.path.join(
                    self.folder, redaction.MANIFEST_NAME), encoding="utf-8").read())["exports"])
        self.assertEqual([n for n in os.listdir(self.folder) if n.endswith(".part")], [])

    def test_the_copy_never_follows_a_link_at_the_name(self):
        import errno
        victim = os.path.join(self.folder, "victim.txt")
        write_file(victim, b"keep")
        link = os.path.join(self.folder, "out.md")
        os.symlink(victim, link)
        tmp = redaction.write_new_file(link, b"new")
        with self.without_links(errno.EPERM):
            self.assertFalse(files.place_without_replacing(tmp, link))
        self.assertEqual(open(victim, "rb").read(), b"keep")


def _list_files(folder, tag, count):
    for i in range(count):
        name = "{}_{}.md".format(tag, i)
        write_file(os.path.join(folder, name), name)
        redaction.record_in_manifest(folder, [name])


class ManifestTest(unittest.TestCase):
    """Every writer of a folder's export manifest keeps what the others
    listed, also when they run at the same time."""

    def setUp(self):
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.folder = self.dir.name

    def listed(self):
        return json.loads(open(os.path.join(self.folder, redaction.MANIFEST_NAME), encoding="utf-8").read())["exports"]

    def test_two_processes_listing_files_at_once_lose_none(self):
        import multiprocessing
        ctx = multiprocessing.get_context("fork")
        writers = [ctx.Process(target=_list_files, args=(self.folder, tag, 40)) for tag in ("export", "restore")]
        for w in writers:
            w.start()
        for w in writers:
            w.join()
        self.assertEqual([w.exitcode for w in writers], [0, 0])
        self.assertEqual(sorted(self.listed()), sorted("{}_{}.md".format(t, i) for t in ("export", "restore")
                                                       for i in range(40)))

    def test_a_folder_export_keeps_entries_listed_while_it_ran(self):
        from core.organize_common import FolderExport
        _list_files(self.folder, "before", 1)
        out = FolderExport(self.folder, manifest_extra={"case_id": "c1"})
        out.write_bytes("卷宗.md", "正文".encode("utf-8"))
        _list_files(self.folder, "meanwhile", 2)
        out.finish()
        doc = json.loads(open(os.path.join(self.folder, redaction.MANIFEST_NAME), encoding="utf-8").read())
        self.assertEqual(sorted(doc["exports"]), ["before_0.md", "meanwhile_0.md", "meanwhile_1.md", "卷宗.md"])
        self.assertEqual(doc["case_id"], "c1")


class TokenRulesTest(unittest.TestCase):
    def test_redactor_prefers_the_longest_and_never_rescans_a_token(self):
        entries = [{"original_text": "人物", "aliases": [], "token": "[敏感词_AAAA]", "enabled": True},
                   {"original_text": "张三", "aliases": ["张三丰"], "token": "[人物_BBBB]", "enabled": True},
                   {"original_text": "李四", "aliases": [], "token": "[人物_CCCC]", "enabled": False}]
        r = redaction.Redactor(entries)
        out = r.redact("张三丰与张三、李四谈人物")
        self.assertEqual(out, "[人物_BBBB]与[人物_BBBB]、李四谈[敏感词_AAAA]")
        self.assertEqual((r.replacements, len(r.tokens_used)), (3, 2))
        # The label inside a token is no survivor; a disabled entry is not checked.
        self.assertEqual(r.survivors(out), 0)
        self.assertEqual(r.survivors("还有张三"), 1)

    def test_a_clip_ends_no_fragment_of_an_entry_in_clear(self):
        r = redaction.Redactor([
            {"original_text": "北京星河贸易有限公司", "aliases": [], "token": "[单位_AAAA]", "enabled": True},
            {"original_text": "6222020200012345678", "aliases": [], "token": "[银行账号_BBBB]", "enabled": True},
            # What an earlier scan mapped of a clipped title.
            {"original_text": "6222020200012345", "aliases": [], "token": "[银行账号_CCCC]", "enabled": True},
            {"original_text": "李娜", "aliases": [], "token": "[人物_DDDD]", "enabled": True}])
        cases = [
            # (text, redacted)
            ("572,654.33北京星…", "572,654.33[单位_AAAA]…"),
            ("余额北京星河贸…", "余额[单位_AAAA]…"),
            ("账户6222020200012345…", "账户[银行账号_BBBB]…"),
            ("账户62220…", "账户[银行账号_BBBB]…"),
            ("被告李娜…", "被告[人物_DDDD]…"),
            ("第一行北京星…\n第二行", "第一行[单位_AAAA]…\n第二行"),
            # One character tells nothing; an ellipsis inside a line is no
            # clip; digits that begin before the fragment are another number.
            ("位于北…", "位于北…"),
            ("北京星…等单位", "北京星…等单位"),
            ("编号16222020200…", "编号16222020200…"),
            ("金额100…", "金额100…"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(r.redact(text), expected)
                self.assertEqual(r.redact_blocks([text]), [expected])

    def test_a_split_number_the_map_knows_whole_is_its_token(self):
        r = redaction.Redactor([
            {"original_text": "6222020200099988877", "aliases": [], "token": "[银行账号_AAAA]", "enabled": True},
            {"original_text": "11010519491231002X", "aliases": [], "token": "[证件号_BBBB]", "enabled": True}])
        cases = [
            ("原告通过账户62220202000 99988877向被告转账", "原告通过账户[银行账号_AAAA]向被告转账"),
            ("证人 1101051949 1231002X 到庭", "证人 [证件号_BBBB] 到庭"),
            # Other figures side by side stay as they are.
            ("62220202000 99988", "62220202000 99988"),
            ("162220202000 99988877", "162220202000 99988877"),
            ("共 12 笔 3 元", "共 12 笔 3 元"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(r.redact(text), expected)
                self.assertEqual(r.redact_blocks([text]), [expected])

    def test_the_assistant_reads_clipped_and_split_text_as_a_bundle_shows_it(self):
        from core.mcp_server import RedactedView
        view = RedactedView([
            {"original_text": "北京星河贸易有限公司", "aliases": [], "token": "[单位_AAAA]", "enabled": True},
            {"original_text": "6222020200099988877", "aliases": [], "token": "[银行账号_BBBB]", "enabled": True}])
        self.assertEqual(view.text("572,654.33北京星…"), "572,654.33[单位_AAAA]…")
        self.assertEqual(view.blocks(["原告通过账户62220202000 99988877向", "北京星…"]),
                         ["原告通过账户[银行账号_BBBB]向", "[单位_AAAA]…"])

    def test_the_leak_check_counts_a_fragment_a_clip_left(self):
        entries = [{"original_text": "北京星河贸易有限公司", "token": "[单位_AAAA]", "category": "org"},
                   {"original_text": "6222020200012345678", "token": "[银行账号_BBBB]", "category": "bank_account"}]
        check = redaction.LeakCheck(entries, [])
        cases = [
            ("| 2021-09-10 | 572,654.33北京星… | x |", {"org": 1}),
            ("572,654.33北京星…", {"org": 1}),
            ("账户6222020200012345…\n下一行", {"bank_account": 1}),
            ("账户62220…\t", {"bank_account": 1}),
            ("| 572,654.33[单位_AAAA]… | 账户[银行账号_BBBB]… |", {}),
            ("位于北… |", {}),
            ("北京星…等单位", {}),
        ]
        for text, counts in cases:
            with self.subTest(text):
                self.assertEqual(check.count(text), counts)

    def test_a_known_person_with_a_word_after_the_name_is_that_person(self):
        known = {"李娜", "欧阳娜娜", "张三"}
        cases = [("李娜曾", "李娜"), ("李娜又", "李娜"), ("李娜便", "李娜"), ("李娜已", "李娜"), ("欧阳娜娜都", "欧阳娜娜"),
                 ("李娜", "李娜"), ("王建曾", "王建曾"), ("张三丰", "张三丰"), ("李娜娜", "李娜娜")]
        for name, person in cases:
            with self.subTest(name):
                self.assertEqual(redaction.known_person(name, known), person)

    def test_a_name_is_found_whatever_its_letter_case_or_width(self):
        r = redaction.Redactor([
            {"original_text": "John Smith", "aliases": ["ACME"], "token": "[PERSON_AAAA]", "enabled": True},
            {"original_text": "张三", "aliases": [], "token": "[人物_BBBB]", "enabled": True}])
        cases = [("JOHN SMITH signed", "[PERSON_AAAA] signed"),
                 ("john smith paid", "[PERSON_AAAA] paid"),
                 ("Ｊｏｈｎ Ｓｍｉｔｈ，张三", "[PERSON_AAAA]，[人物_BBBB]"),
                 # Characters that fold to more than one keep the offsets of the rest right.
                 ("ﬀ ㈱ acme İ Ａｃｍｅ end", "ﬀ ㈱ [PERSON_AAAA] İ [PERSON_AAAA] end"),
                 ("Johnny Smithers", "Johnny Smithers")]
        for text, expected in cases:
            with self.subTest(text):
                out = r.redact(text)
                self.assertEqual(out, expected)
                # The leak check folds the same way.
                self.assertEqual(r.survivors(out), 0)
                self.assertEqual(r.survivors(text), 0 if text == expected else expected.count("["))

    def test_every_character_that_folds_into_another_is_known(self):
        # A text is matched as it is only when it holds none of these: one
        # left out would let "Ｊｏｈｎ" or a compatibility form of a name
        # through unfolded.
        import unicodedata
        expected = {}
        for code in range(0x10000):
            if 0xD800 <= code <= 0xDFFF:
                continue
            ch = chr(code)
            folded = "" if ch in redaction.IGNORABLE else unicodedata.normalize("NFKC", ch).casefold()
            if folded != ch:
                expected[ch] = folded
        self.assertEqual(redaction._changing_bmp(), expected)
        self.assertEqual({k: expected[k] for k in ("Ｊ", "ﬀ", "㈱", "\u200b")},
                         {"Ｊ": "j", "ﬀ": "ff", "㈱": "(株)", "\u200b": ""})

    def test_a_pattern_compiled_on_first_use_answers_as_the_compiled_one(self):
        # From several threads at once (the HTTP service answers on
        # threads), read for its attributes, and copied or pickled as a
        # compiled pattern can be, before and after its first use.
        import copy
        import pickle
        import re
        import threading
        text = "原告：张三，被告：李四。审判员　王　五\n" * 20
        source = (r"(?P<role>原告|被告)：(?P<name>[\u4e00-\u9fff]{2,3})", re.M)
        compiled = re.compile(*source)
        want = [m.groupdict() for m in compiled.finditer(text)]
        for _ in range(20):
            lazy = redaction.LazyPattern(*source)
            start, got = threading.Barrier(6), []

            def use():
                start.wait()
                got.append([m.groupdict() for m in lazy.finditer(text)])

            threads = [threading.Thread(target=use) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(got, [want] * 6)
        lazy = redaction.LazyPattern(*source)
        self.assertEqual((lazy.pattern, lazy.flags, lazy.groups, lazy.groupindex),
                         (compiled.pattern, compiled.flags, compiled.groups, compiled.groupindex))
        for used in (redaction.LazyPattern(*source), lazy):
            for twin in (copy.copy(used), pickle.loads(pickle.dumps(used)), copy.deepcopy(used)):
                self.assertEqual([m.groupdict() for m in twin.finditer(text)], want)
        for name in ("_ORG_RE", "_PARTY_NAME_RE", "_ADDRESS_RE", "_SPACED_DIGITS"):
            with self.subTest(name):
                self.assertIsInstance(getattr(redaction, name).pattern, str)

    def test_names_after_a_role_in_running_text(self):
        # A judgment names a witness or a party in its reasoning without a
        # colon, and a witness may appear nowhere else.
        cases = [("证人黄志强出庭作证。", ["黄志强"]), ("证人黄志强（身份证号略）在场", ["黄志强"]),
                 ("原告欧阳明诉称", ["欧阳明"]), ("被告周建华辩称，", ["周建华"]), ("出借人钱丽萍向借款人转账", ["钱丽萍"]),
                 ("委托诉讼代理人孙立平，北京某律师事务所律师", ["孙立平"]),
                 ("原告方认为", []), ("证人证言证明", []), ("原告向被告借款", []), ("原告诉称", []), ("被告未到庭", []),
                 ("原告当庭陈述", []), ("被告公司辩称", []), ("原告以此为由", []),
                 # What the party does is not part of its name.
                 ("案件受理费9,160元，由被告李四负担。", ["李四"]), ("由被告王小明承担。", ["王小明"]),
                 ("被告到期未还。", []), ("本案诉讼费用由被告承担。", [])]
        for text, names in cases:
            with self.subTest(text=text):
                self.assertEqual(sorted({n for c, n in redaction.name_findings(text) if c == "person"}), names)

    def test_identity_columns_of_a_table(self):
        # A party table's identity column is hidden whatever the codes'
        # check characters say, on its page and on the pages after it.
        columns = redaction.NameColumns()
        head = "角色\t名称\t证件号\t联系电话\n借款人\t北京恒远贸易有限公司\t91110105MA01ABCD2X\t010-65881234"
        self.assertIn(("id_number", "91110105MA01ABCD2X"), redaction.name_findings(head, "d1", columns))
        self.assertIn(("id_number", "91110105MB02ABCD3Y"),
                      redaction.name_findings("担保人\t钱丽萍\t91110105mb02abcd3y\t", "d1", columns))
        self.assertEqual([f for f in redaction.name_findings("品名\t型号\n螺栓\tM8X40ABCDEFGHIJK", "d2", columns)
                          if f[0] == "id_number"], [])

    def test_characters_a_reader_does_not_see_hide_nothing(self):
        entries = [{"original_text": "张三", "token": "[人物_AB23]", "category": "person"},
                   {"original_text": "13812345678", "token": "[电话_CD45]", "category": "phone"}]
        r = redaction.Redactor(entries)
        self.assertEqual(r.redact("原告张\u200b三，电话138\u200b1234\u00ad5678。"), "原告[人物_AB23]，电话[电话_CD45]。")
        check = redaction.LeakCheck(entries, [])
        self.assertEqual(check.count("张\ufeff三、1381234\u20605678"), {"person": 1, "phone": 1})
        self.assertEqual(redaction.sensitive_findings("电话138\u200b12345678")[0][:2], ("phone", "13812345678"))
        self.assertEqual(redaction.name_findings("审判长：王\u200b小明"), [("person", "王小明")])

    def test_the_leak_check_counts_what_is_left_of_an_identity_number(self):
        check = redaction.LeakCheck([], [])
        cases = [("身份证号：310115 [银行账号_H5TX]", {"id_number": 1}), ("身份证号：[证件号_H5TX] 1234", {"id_number": 1}),
                 ("公民身份号码３１０１１５[证件号_H5TX]", {"id_number": 1}), ("身份证号：[证件号_H5TX]", {}),
                 ("身份证号：[证件号_H5TX] 2023年起", {}), ("账户[银行账号_H5TX] 12 笔", {})]
        for text, counts in cases:
            with self.subTest(text):
                self.assertEqual(check.count(text), counts)

    def test_patterns(self):
        # Accounts go by length (12 to 30 digits): company accounts carry no
        # check digit, and an identity number whose check fails is still
        # one to hide.
        cases = [(ID_CARD, "id_number"), ("110105194912310021", "bank_account"),
                 ("6222020200112233445"[:-1] + "0", "bank_account"), ("4111111111111111", "bank_account"),
                 ("（2023）京0105民初123号", "case_number"), ("北京市朝阳区建国路88号", "address"),
                 ("住北京市朝阳区建国路88号", "address"), ("13912345678", "phone"), ("1391234567", None),
                 ("20230115093012", None), ("zhang.san@example.com.cn", "account_id"), ("京A·12345", "custom"),
                 # Digits a PDF's text layer spaced one by one.
                 (" ".join(ID_CARD), "id_number"), ("（2 0 2 3 ）京0 1 0 5 民初1 2 3 号", "case_number"),
                 ("电话 13812345678 13900001111", "phone"), ("第 1 页", None),
                 # A code its label names is hidden though its check fails: a
                 # typing slip, or a scan read "0" as "O".
                 ("统一社会信用代码91110105MAO1ABCD2X，", "id_number"),
                 ("社会信用代码：91110105MA01ABCD2X", "id_number"), ("营业执照注册号 110108012345678", "id_number"),
                 ("身份证号110105194912310021", "id_number"),
                 ("产品型号91110105MA01ABCD2X", None)]
        for text, category in cases:
            with self.subTest(text=text):
                found = sorted(set(c for c, _t in redaction.pattern_findings(text)))
                self.assertEqual(found, [category] if category else [])
        # One entity, one canonical form: no "住", digits without separators.
        self.assertEqual(redaction.sensitive_findings("住北京市朝阳区建国路88号"),
                         [("address", "北京市朝阳区建国路88号", "北京市朝阳区建国路88号")])
        self.assertEqual(redaction.sensitive_findings("138-1234-5678")[0][1], "13812345678")
        self.assertEqual(redaction.sensitive_findings("住北京市朝阳区建国路8 8 号。"),
                         [("address", "北京市朝阳区建国路88号", "北京市朝阳区建国路8 8 号")])
        # Organisations without the party or the words before them.
        cases = [("被告北京某某科技有限公司海淀分公司向原告借款", ["北京某某科技有限公司海淀分公司"]),
                 ("张伟明诉恒远公司借款纠纷", ["恒远公司"]), ("南京和裕科技有限公司", ["南京和裕科技有限公司"]),
                 ("款项经北京长青农业有限公司结算", ["北京长青农业有限公司"]),
                 ("小李（即李四）向北京某某科技有限公司借款", ["北京某某科技有限公司"]),
                 ("腾讯科技（深圳）有限公司", ["腾讯科技（深圳）有限公司"]), ("本公司与该公司", [])]
        for text, orgs in cases:
            with self.subTest(text=text):
                self.assertEqual([n for c, n in redaction.name_findings(text) if c == "org"], orgs)
        cases = [("审 判 长  王小明\n书 记 员　赵磊", ["王小明", "赵磊"]), ("证人：张晨桂出庭作证。", ["张晨桂"]),
                 ("审判员　李　娜\n", ["李娜"]),
                 ("原告（反诉被告）：李娜，女", ["李娜"]), ("被告：本院认为", []), ("原告向被告借款", [])]
        for text, persons in cases:
            with self.subTest(text=text):
                self.assertEqual([n for c, n in redaction.name_findings(text) if c == "person"], persons)

    def test_finders_read_text_without_digits_and_names_far_from_their_form(self):
        # Each finder only runs where what all its matches hold is there:
        # a code its label names may hold no digit, an address may number
        # its house in words, and an organisation's name may run 40
        # characters before the longest legal form.
        long_name = "甲乙丙丁戊己庚辛壬癸" * 4 + "股份有限公司"
        cases = [("身份证号：ABCDEFGHIJKLMNOP", [("id_number", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP")], []),
                 ("住北京市朝阳区建国路十二号", [("address", "北京市朝阳区建国路十二号", "北京市朝阳区建国路十二号")], []),
                 ("住广西壮族自治区南宁市青秀区民族大道一百号",
                  [("address", "广西壮族自治区南宁市青秀区民族大道一百号", "广西壮族自治区南宁市青秀区民族大道一百号")], []),
                 ("电子邮箱 li.si@example.cn。", [("account_id", "li.si@example.cn", "li.si@example.cn")], []),
                 ("本院认为" * 15 + "北京恒远科技有限公司", [], [("org", "北京恒远科技有限公司")]),
                 ("的" * 30 + long_name, [], [("org", long_name)]),
                 ("无数字无标签的一段话。", [], [])]
        for text, numbers, names in cases:
            with self.subTest(text=text):
                self.assertEqual(redaction.sensitive_findings(text), numbers)
                self.assertEqual(redaction.name_findings(text), names)

    def test_what_runs_over_a_seam_and_what_a_stop_there_leaves_apart(self):
        from core.redact_scan import _seam_candidates
        cases = [("联系电话138", "12345678。", [("phone", "13812345678", "13812345678")]),
                 ("住北京市朝阳区建国", "路88号", [("address", "北京市朝阳区建国路88号", "北京市朝阳区建国路88号")]),
                 ("证人黄志", "强出庭作证", [("person", "黄志强", "黄志强")]),
                 ("北京恒远科技有", "限公司，", [("org", "北京恒远科技有限公司", "北京恒远科技有限公司")]),
                 ("身份证号310115 198005", "06 1234", [("id_number", "310115198005061234", "310115 19800506 1234")]),
                 # A sentence's or a clause's stop at the seam: nothing runs over it.
                 ("原告张三。", "李四到庭", []), ("联系电话138，", "12345678", []), ("证人黄志", "、强出庭", [])]
        for head, tail, found in cases:
            with self.subTest(head=head, tail=tail):
                self.assertEqual(_seam_candidates([("d1", head, tail)]), found)


class LargeBundleReadingTest(unittest.TestCase):
    """A bundle of a large case is read in stretches and shares, faster: the
    leak check must find there exactly what it finds reading it whole."""

    FILLER = "本院认为，当事人对自己提出的诉讼请求所依据的事实，应当提供证据加以证明。"

    def test_tokens_are_masked_as_the_token_pattern_reads_them(self):
        cases = [
            ("[人物_AB23][人物_CD34]", "\0\0"),
            ("]人物_AB23】", "]\0"),
            ("【电话_2345】与[人物_AB23", "\0与\0"),
            # A letter, a digit or "_" before the label: the longer label
            # that ends in it is no token either, the shorter one inside is.
            ("X人物_ZZZZ", "X人物_ZZZZ"), ("_人物_ZZZZ", "_人物_ZZZZ"), ("A银行账号_ABCD", "A银行\0"),
            ("PERSON_ABCD", "\0"), ("XPERSON_ABCD", "XPERSON_ABCD"),
            # The code ends there, four letters of the alphabet.
            ("ID_23456", "ID_23456"), ("ID_2345", "\0"), ("人物_AB1O", "人物_AB1O"),
            ("[[人物_AB23]]", "[\0]"), ("", ""), ("无代号的文字", "无代号的文字"),
        ]
        for text, masked in cases:
            with self.subTest(text=text):
                self.assertEqual(redaction.mask_tokens(text), masked)
                self.assertEqual(redaction.mask_tokens(text), redaction.TOKEN_RE.sub("\0", text))

    def test_a_long_text_is_found_what_its_lines_are_found(self):
        # An identity label and its number on lines apart (blank lines,
        # ideographic spaces and characters a reader does not see between
        # them) are one finding; a code its label names may hold no digit.
        wrapped = [
            ("身份证号：\n\n110105194912310029", [("id_number", "110105194912310029", "110105194912310029")]),
            ("组织机构代码\u200b：\n\u3000\nABCDEFGHIJKLMNOPQ", [("id_number", "ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPQ")]),
            ("身\u200b份证：\nABCDEFGHIJKLMNOP", [("id_number", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP")]),
            ("住北京市朝阳区建国路十二号", [("address", "北京市朝阳区建国路十二号", "北京市朝阳区建国路十二号")]),
            ("电话\n13812345678", [("phone", "13812345678", "13812345678")]),
            ("证据一：借款合同", []),
        ]
        filler = "\n".join([self.FILLER] * 150)
        self.assertGreater(len(filler), redaction._LONG_TEXT)
        for part, found in wrapped:
            with self.subTest(part=part):
                self.assertEqual(redaction.sensitive_findings(part), found)
                for text in (filler + "\n" + part + "\n" + filler, part + "\n" + filler, filler + "\n" + part):
                    self.assertEqual(redaction.sensitive_findings(text), found)
                    self.assertEqual(redaction.sensitive_findings(text, forks=True), found)
        together = "\n".join(p for p, _f in wrapped) + "\n" + filler
        self.assertEqual(redaction.sensitive_findings(together), [f for _p, fs in wrapped for f in fs])

    def test_forked_shares_find_what_one_process_finds(self):
        from redaction.generated_case import GeneratedCase
        from core.redact_scan import case_candidates
        vault = Vault(self)
        vault.add_case("c1")
        GeneratedCase().load(vault, "c1")
        saved = redaction.FORK_FROM_CHARS
        self.addCleanup(setattr, redaction, "FORK_FROM_CHARS", saved)
        with vault.connect() as conn:
            redaction.FORK_FROM_CHARS = 10 ** 12
            alone = case_candidates(conn, "c1")
            redaction.FORK_FROM_CHARS = 0
            forked = case_candidates(conn, "c1")
        self.assertGreater(len(alone), 100)
        self.assertEqual(forked, alone)
        check = redaction.LeakCheck([], [(c, t) for c, canonical, surface in alone for t in (canonical, surface)])
        text = "\n".join(t for _c, t, _s in alone) + "\n" + "\n".join([self.FILLER] * 200)
        counts = check.count(text)
        self.assertGreater(sum(counts.values()), 100)
        check.forks = True
        self.assertEqual(check.count(text), counts)

    def test_an_export_read_in_forked_processes_is_the_one_read_alone(self):
        import argparse
        from redaction.generated_case import GeneratedCase
        from core import redact_export
        from core.common import connect_readonly
        vault = Vault(self)
        vault.add_case("c1")
        GeneratedCase().load(vault, "c1")
        self.assertEqual(vault.run("redact-scan", "--case-id", "c1", pythonpath=True).code, 0)
        # Two names the scan never saw: the check must count them both ways.
        vault.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, content_text) "
                      "SELECT 'late', case_id, doc_id, page_id, 99, '证人欧阳晚来出庭，身份证号：\n110105194912310029' "
                      "FROM blocks WHERE page_id IS NOT NULL LIMIT 1")
        saved = (redaction.FORK_FROM_CHARS, redaction.FORK_FROM_BLOCKS)
        self.addCleanup(lambda: (setattr(redaction, "FORK_FROM_CHARS", saved[0]),
                                 setattr(redaction, "FORK_FROM_BLOCKS", saved[1])))
        answers = []
        for forked in (False, True):
            redaction.FORK_FROM_CHARS = redaction.FORK_FROM_BLOCKS = 0 if forked else 10 ** 12
            for mode in ("single_md", "folder_md"):
                out = vault.tmp / "出" / "{}{}".format(mode, forked)
                out.parent.mkdir(exist_ok=True)
                args = argparse.Namespace(db=str(vault.db), case_id="c1", mode=mode, output=str(out / "包.md")
                                          if mode == "single_md" else str(out), no_summary=False)
                if mode == "single_md":
                    out.mkdir()
                conn = connect_readonly(vault.db)
                try:
                    with self.assertRaises(redaction.CliError) as failed:
                        redact_export.export(conn, args)
                finally:
                    conn.close()
                answers.append((mode, str(failed.exception), sorted(os.listdir(out)) if out.exists() else None))
                vault.execute("UPDATE blocks SET content_text = '' WHERE id = 'late'")
                conn = connect_readonly(vault.db)
                try:
                    result = redact_export.export(conn, args)
                finally:
                    conn.close()
                vault.execute("UPDATE blocks SET content_text = '证人欧阳晚来出庭，身份证号：\n110105194912310029' "
                              "WHERE id = 'late'")
                path = out / "包.md" if mode == "single_md" else out
                files = {p.name: p.read_bytes() for p in ([path] if path.is_file() else sorted(path.iterdir()))}
                result.pop("output_path")
                answers.append((mode, result, files))
        self.assertIn("未替换的敏感原文", answers[0][1])
        self.assertEqual(answers[:4], answers[4:])

    def test_the_check_reads_what_was_written_not_what_was_built(self):
        import argparse
        from unittest import mock
        from core import redact_export
        from core.common import connect_readonly
        vault = Vault(self)
        vault.add_case("c1")
        vault.add_document("d1", "c1", title="起诉状", pages=[["原告张三诉被告李四。"]], scope="confirmed")
        vault.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES ('p1', 'c1', '张三', 'plaintiff')")
        self.assertEqual(vault.run("redact-scan", "--case-id", "c1", pythonpath=True).code, 0)
        out = vault.tmp / "出"
        out.mkdir()
        args = argparse.Namespace(db=str(vault.db), case_id="c1", mode="single_md", output=str(out / "包.md"),
                                  no_summary=True)
        real = redact_export.write_new_file
        # Something changes the file between its writing and its reading back.
        altered = lambda path, data: real(path, data + "\n张三".encode("utf-8"))  # noqa: E731
        conn = connect_readonly(vault.db)
        self.addCleanup(conn.close)
        with mock.patch.object(redact_export, "write_new_file", altered):
            with self.assertRaises(redaction.CliError) as failed:
                redact_export.export(conn, args)
        self.assertIn("1 处未替换的敏感原文（1 处人物", str(failed.exception))
        self.assertEqual(sorted(os.listdir(out)), [])
        redact_export.export(conn, args)
        self.assertNotIn("张三", (out / "包.md").read_text(encoding="utf-8"))

    def test_a_share_whose_process_fails_is_read_here(self):
        parent = os.getpid()

        def share(n):
            if os.getpid() != parent:
                raise RuntimeError("a child that fails")
            return [n] * n

        self.assertEqual(redaction.in_forks([(share, 1), (share, 2), (share, 3)]),
                         [(share, [1]), (share, [2, 2]), (share, [3, 3, 3])])
        done = []
        self.assertEqual(redaction.in_forks([(share, 1), (share, 2)], meanwhile=lambda: done.append(True)),
                         [(share, [1]), (share, [2, 2])])
        self.assertEqual(done, [True])

    def test_what_fails_meanwhile_ends_the_forked_processes(self):
        def never(_n):
            import time
            time.sleep(60)

        def fails():
            raise ValueError("the bundle could not be built")

        with self.assertRaises(ValueError):
            redaction.in_forks([(never, 1), (never, 2)], meanwhile=fails)
        # Every process it forked is ended and reaped.
        with self.assertRaises(ChildProcessError):
            os.waitpid(-1, os.WNOHANG)


if __name__ == "__main__":
    unittest.main()
