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



class QuickPathsTest(unittest.TestCase):
    """A text is tried only for the forms it can hold; what is found is
    what the full reading finds."""

    def test_each_date_form_found_alone(self):
        cases = [
            ("a written date", "原告于2023年3月5日起诉", [("2023-03-05", "day")]),
            ("a written month", "2023年3月，双方签订合同", [("2023-03-01", "month")]),
            ("a year and no month", "2023年度报告", []),
            ("dashes", "记账日 2023-03-05", [("2023-03-05", "day")]),
            ("slashes", "2023/3/5 转账", [("2023-03-05", "day")]),
            ("points", "2023.3.5签收", [("2023-03-05", "day")]),
            ("Chinese numerals", "二〇二三年三月五日", [("2023-03-05", "day")]),
            ("a Chinese month", "二〇二三年十二月", [("2023-12-01", "month")]),
            ("all forms in one text, in order", "二〇二三年三月五日、2023-04-01及2023年5月6日",
             [("2023-03-05", "day"), ("2023-04-01", "day"), ("2023-05-06", "day")]),
            ("no date", "本院认为，证据不足。", []),
        ]
        for name, text, dates in cases:
            with self.subTest(name):
                self.assertEqual([(d.sort, d.precision) for d in fact_rules.find_dates(text)], dates)

    def test_whether_a_sentence_tells_an_event_is_what_its_type_says(self):
        for sentence in ("原告于2023年3月5日起诉", "双方签订借款合同", "被告催收款项", "证据不足", "", "侦查机关立案侦查"):
            with self.subTest(sentence):
                self.assertEqual(fact_rules.tells_an_event(sentence), fact_rules.event_type(sentence) != "other")

    def test_seals_in_every_bracket(self):
        is_org = lambda name: name.endswith("公司")  # noqa: E731
        cases = [
            ("a seal note in lenticular brackets", "【印章：北京某某科技有限公司】", [("北京某某科技有限公司", None)]),
            ("a seal note in square brackets", "[合同专用章：上海某某贸易有限公司]", [("上海某某贸易有限公司", "合同专用章")]),
            ("a seal note in wide parentheses", "（骑缝章：杭州某某物流有限公司）", [("杭州某某物流有限公司", "骑缝章")]),
            ("a mark after a name", "乙方：广州某某电子有限公司(公章)", [("广州某某电子有限公司", "公章")]),
            ("a seal word without a bracket", "双方签字盖章后生效", []),
        ]
        for name, text, seals in cases:
            with self.subTest(name):
                self.assertEqual([(f.entity_name, f.stamp_type) for f in fact_rules.find_seals(text, is_org)], seals)


if __name__ == "__main__":
    unittest.main()
