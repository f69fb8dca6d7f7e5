"""The folder names of a dossier in the language asked: zh, en and ja each
their own, every template and the work folder included, and the manifest
records the language so the audit checks the same names."""

import unittest

from support import Vault

from core import filing_scheme


class FolderNamesTest(unittest.TestCase):
    def test_every_template_has_its_names_in_each_language(self):
        for profile in filing_scheme.TEMPLATES:
            with self.subTest(profile=profile):
                names = {lang: [n for _k, n in filing_scheme.folders(profile, lang)] for lang in ("zh", "en", "ja")}
                self.assertEqual(len({tuple(v) for v in names.values()}), 3)
                # Japanese names are not the Chinese ones (a shared word like
                # "判決" aside, most differ) and no simplified-only characters.
                self.assertLess(sum(a == b for a, b in zip(names["zh"], names["ja"])), 3)
                for name in names["ja"]:
                    self.assertNotRegex(name, "[证据诉讼辩护执资书决]")
        self.assertEqual(filing_scheme.lang_id("ja-JP"), "ja")
        self.assertEqual(filing_scheme.lang_id(""), "zh")
        self.assertEqual([n for _k, n in filing_scheme.work_subdirs("ja")],
                         ["01_調査資料", "02_書面草案", "03_点検レポート"])

    def test_propose_answers_japanese_names_for_ja(self):
        vault = Vault(self)
        vault.add_case("c1")
        vault.add_document("d1", "c1", title="判决书", pages=[["判决"]])
        shown = {}
        for lang in ("zh", "en", "ja"):
            r = vault.run("filing-propose", "--case-id", "c1", "--lang", lang)
            self.assertEqual(r.code, 0, r)
            shown[lang] = {f["key"]: f["display"] for f in r.json["folders"]}
        self.assertEqual(shown["zh"]["05"], "05_我方证据")
        self.assertEqual(shown["en"]["05"], "05_Our evidence")
        self.assertEqual(shown["ja"]["05"], "05_当方証拠")
        self.assertEqual(shown["ja"]["97"], "97_作業資料")


if __name__ == "__main__":
    unittest.main()
