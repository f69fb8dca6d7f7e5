"""Hotwords against what a recogniser writes: the letter case, and names
heard as other characters of the same Mandarin reading, read from the
system's Unicode Han readings."""

import os
import tempfile
import unittest

from core import court_phonetics
from core.court_phonetics import apply_hotwords, load_readings

HAVE_READINGS = any(os.path.isfile(p) for p in court_phonetics.READINGS_FILES)


@unittest.skipUnless(HAVE_READINGS, "the unicode-data package's Unihan readings are not installed")
class SoundAlikesFromTheSystemReadings(unittest.TestCase):
    def test_cases(self):
        cases = [
            # A surname heard as another character of the same reading.
            ("原告章伟称", ["张伟"], "原告张伟称"),
            ("被告是汪芳", ["王芳"], "被告是汪芳"),  # wāng is not wáng: tones differ
            ("曾国藩和增国藩", ["曾国藩"], "曾国藩和曾国藩"),  # 曾 reads zēng as a surname
            ("李四公斯的合同", ["李四公司", "李四"], "李四公司的合同"),
            ("今天张三来了", ["张三"], "今天张三来了"),
            ("章是一个字", ["张"], "章是一个字"),  # one character: never
            ("the court of smith", ["Smith"], "the court of Smith"),
            ("abc工司的账户", ["ABC公司"], "ABC公司的账户"),  # letters exact, 工 gōng for 公 gōng
            ("ABD公司", ["ABC公司"], "ABD公司"),
            ("", ["张伟"], ""),
            ("章伟", [""], "章伟"),
        ]
        for text, hotwords, want in cases:
            with self.subTest(text=text, hotwords=hotwords):
                self.assertEqual(apply_hotwords(text, hotwords), want)

    def test_the_table_reads_modern_readings_only(self):
        table = court_phonetics.readings()
        self.assertIn("zhāng", table["张"])
        self.assertIn("zēng", table["曾"])
        self.assertNotIn("yù", table["王"])  # a classical reading only


class TheReadingTable(unittest.TestCase):
    def test_parses_both_fields_and_skips_broken_lines(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "Unihan_Readings.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write("# comment\n"
                        "U+5F20\tkMandarin\tzhāng\n"
                        "U+7AE0\tkTGHZ2013\t466.010:zhāng\n"
                        "U+66FE\tkTGHZ2013\t033.120:céng 461.030:zēng\n"
                        "U+738B\tkHanyuPinyin\t21099.100:wáng,wàng,yù\n"
                        "U+ZZZZ\tkMandarin\tbad\n"
                        "U+4F1F\tkMandarin\n")
            table = load_readings([os.path.join(d, "missing.txt"), path])
        self.assertEqual(table, {"张": {"zhāng"}, "章": {"zhāng"}, "曾": {"céng", "zēng"}})
        self.assertEqual(load_readings([os.path.join(d, "gone")]), {})

    def test_without_readings_only_the_case_is_corrected(self):
        self.assertEqual(apply_hotwords("章伟 and SMITH", ["张伟", "Smith"], table={}), "章伟 and Smith")
        table = {"章": frozenset({"zhāng"}), "张": frozenset({"zhāng"}), "伟": frozenset({"wěi"})}
        self.assertEqual(apply_hotwords("章伟说", ["张伟"], table=table), "张伟说")


if __name__ == "__main__":
    unittest.main()
