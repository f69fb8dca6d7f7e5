"""The rule modules' patterns kept compiled between starts (core.common.
compiled): a pattern taken from the cache matches exactly as re.compile's
does, a changed pattern is compiled afresh, and a damaged file or one of
another interpreter is no cache at all."""

import binascii
import marshal
import re
import sys
import tempfile
import unittest
from pathlib import Path

from core import common, extract, fact_rules, ledger, parties

# Case-file lines that the rule patterns have something to find in.
CORPUS = (
    "原告张三与被告李四于2023年5月1日签订借款合同，约定借款人民币50,000.00元，2023-06-30前归还。",
    "被告于二〇二三年六月三十日下午3时30分出具借条，载明尚欠伍万元整（¥50000元）。",
    "户名：王五  账号：6222 0212 3456 7890  交易日期 20230501  金额 1,200.50  转出  摘要：还款",
    "证人赵六出庭作证称，李四曾向张三转账给付20000元；公民身份号码110101199001011234。",
    "某某科技有限公司（盖章）  审 判 长  陈正义  书记员 周七  2024年1月2日",
    "US$300 及 HKD 1,000 港币，EUR 20 欧元，判决如下：驳回原告的诉讼请求。",
    "",
)


def rule_patterns():
    """Every module-level pattern of the rule modules, as (text, flags)."""
    seen = {}
    for module in (fact_rules, ledger, parties, extract):
        for value in vars(module).values():
            if isinstance(value, re.Pattern):
                seen[(value.pattern, value.flags)] = None
    return list(seen)


def matches(pattern):
    return [[(m.span(), m.groups(), m.groupdict()) for m in pattern.finditer(text)] for text in CORPUS]


class PatternCacheTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = Path(folder.name) / "__pycache__" / "re-patterns.bin"
        self.path.parent.mkdir()
        saved = (common.pattern_cache_path, common._pattern_entries, common._patterns_used, common._patterns_new,
                 sys.dont_write_bytecode)

        def restore():
            (common.pattern_cache_path, common._pattern_entries, common._patterns_used, common._patterns_new,
             sys.dont_write_bytecode) = saved
        self.addCleanup(restore)
        common.pattern_cache_path = lambda: str(self.path)
        sys.dont_write_bytecode = False
        self.patterns = rule_patterns()
        self.assertGreater(len(self.patterns), 40)

    def new_start(self):
        """The module's state as a new process finds it."""
        common._pattern_entries, common._patterns_used, common._patterns_new = None, {}, False

    def compile_all(self, patterns):
        self.new_start()
        made = [common.compiled(text, flags) for text, flags in patterns]
        return made, common._patterns_new

    def fill(self):
        self.compile_all(self.patterns)
        common._write_pattern_cache()
        self.assertTrue(self.path.exists())

    def test_cached_patterns_match_as_fresh_ones_and_a_changed_one_is_compiled_afresh(self):
        first, new = self.compile_all(self.patterns)
        self.assertTrue(new)
        common._write_pattern_cache()

        cached, new = self.compile_all(self.patterns)
        self.assertFalse(new, "every pattern came from the file")
        for (text, flags), pattern, fresh_made in zip(self.patterns, cached, first):
            fresh = re.compile(text, flags)
            with self.subTest(pattern=text[:40]):
                self.assertEqual(pattern, fresh)  # flags, text and the engine's code
                self.assertEqual((pattern.groups, dict(pattern.groupindex)), (fresh.groups, dict(fresh.groupindex)))
                self.assertEqual(matches(pattern), matches(fresh))
                self.assertEqual(matches(fresh_made), matches(fresh))
        found = sum(len(m) for p in cached for m in matches(p))
        self.assertGreater(found, 50, "the corpus exercises the patterns")

        changed = [(r"(?P<y>\d{4})年(?P<m>\d{1,2})月(?P<d>\d{1,2})[日号]", 0)]
        made, new = self.compile_all(self.patterns + changed)
        pattern = made[-1]
        self.assertTrue(new, "a pattern not in the file is compiled")
        self.assertEqual(pattern.search(CORPUS[0]).groupdict(), {"y": "2023", "m": "5", "d": "1"})

    def test_a_damaged_file_or_one_of_another_interpreter_is_no_cache(self):
        self.fill()
        sound = self.path.read_bytes()
        head = len(common._PATTERN_CACHE_MAGIC)
        key, entries = marshal.loads(sound[head + 4:])
        other = marshal.dumps(((key[0], "3.11.9 (other)") + key[2:], entries))
        damaged = {
            "truncated": sound[: len(sound) // 2],
            "one byte flipped": sound[:-10] + bytes([sound[-10] ^ 0x40]) + sound[-9:],
            "another format": b"KMRE9\n" + sound[head:],
            "empty": b"",
            "another interpreter": common._PATTERN_CACHE_MAGIC + binascii.crc32(other).to_bytes(4, "little") + other,
        }
        for name, data in damaged.items():
            with self.subTest(name):
                self.path.write_bytes(data)
                made, new = self.compile_all(self.patterns)
                self.assertTrue(new)
                self.assertEqual(made, [re.compile(t, f) for t, f in self.patterns])
                # The next start finds a sound file again.
                common._write_pattern_cache()
                self.assertFalse(self.compile_all(self.patterns)[1])

    def test_nothing_is_written_where_bytecode_is_not(self):
        sys.dont_write_bytecode = True
        self.compile_all(self.patterns)
        common._write_pattern_cache()
        self.assertFalse(self.path.exists())


if __name__ == "__main__":
    unittest.main()
