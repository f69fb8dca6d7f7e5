"""The text forms the fact rules read: wide digits and separators read as
their ASCII forms wherever they stand, and text without spaces left as it
is, so the quick paths find what the full translation finds."""

import unittest

from core import fact_rules

# What the rules read a wide form as: every form, one character for one.
_FULL = str.maketrans("０１２３４５６７８９／－．：，", "0123456789/-.:,")


class WideFormsTest(unittest.TestCase):
    def test_wide_forms_read_as_the_full_translation(self):
        cases = [
            ("wide digits, a wide date and time", "２０２３年３月５日１４：３０，原告向被告转账", "2023-03-05", []),
            ("a wide comma inside a wide amount", "被告还款人民币１，０００元。", None, [(100_000, "人民币1,000元")]),
            ("a wide comma inside an ASCII amount", "支付借款1，500元。", None, [(150_000, "1,500元")]),
            ("wide commas only between words", "原告，被告，证人，均到庭。", None, []),
            ("a wide slash and dash in dates", "２０２３／３／５，２０２３－０４－０１。", "2023-03-05", []),
            ("a wide point in an amount", "¥１２．５０", None, [(1_250, "¥12.50")]),
            ("nothing wide", "2023年3月5日支付5000元", "2023-03-05", [(500_000, "5000元")]),
        ]
        for name, text, first_date, amounts in cases:
            with self.subTest(name):
                plain = fact_rules.wide_to_ascii(text)
                self.assertEqual(plain, text.translate(_FULL))
                dates = fact_rules.find_dates(text)
                self.assertEqual(dates[0].sort if dates else None, first_date)
                self.assertEqual([(a.cents, fact_rules.wide_to_ascii(a.raw)) for a in fact_rules.find_amounts(text)],
                                 amounts)

    def test_text_without_spaces_is_read_as_it_is(self):
        for text in ("原告张三于2023年3月5日支付10万元。", "", "人民币1,000元"):
            with self.subTest(text):
                self.assertIs(fact_rules.normalise(text), text)
        self.assertEqual(fact_rules.normalise("2 0 2 3 年3 月\u30005 日"), "2023年3月5日")


if __name__ == "__main__":
    unittest.main()
