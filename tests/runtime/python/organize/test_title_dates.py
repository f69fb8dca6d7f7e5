"""The date a suggested title carries is the document's own: the date line
it is signed under, not a party's birth date nor a date in its facts."""

import types
import unittest

from core.semantic_organize import canonical_title

COMPLAINT = "民事起诉状"


def title_of(lines):
    doc = types.SimpleNamespace(doc_type="complaint", title=COMPLAINT)
    return canonical_title(doc, "\n".join([COMPLAINT] + lines))


class TitleDateTest(unittest.TestCase):
    def test_the_documents_own_date_is_chosen(self):
        cases = [
            ("a birth date before the signing line",
             ["原告：李娜，女，1980年3月5日出生，汉族", "被告于2023年5月1日借款。", "此致", "某某区人民法院",
              "具状人：李娜", "2024年3月5日"], "民事起诉状_20240305"),
            ("a birth date written 生",
             ["被告：张伟，男，1975年11月2日生", "事实与理由：借款未还。", "2024年6月18日"], "民事起诉状_20240618"),
            ("a birth date only: no date at all",
             ["原告：李娜，女，1980年3月5日出生", "事实与理由：借款未还。"], "民事起诉状"),
            ("an identity line's date with no 生",
             ["原告（反诉被告）：李娜，女，1980.3.5，公民身份号码110101198003050026", "事实与理由：借款未还。"],
             "民事起诉状"),
            ("the signing date follows the signer on one line",
             ["原告：李娜", "2023年5月1日被告借款五万元。", "具状人：李娜    2024年3月5日"], "民事起诉状_20240305"),
            ("a party signs by role",
             ["上诉人：李娜，女，住某市某区", "上诉人：李娜  2024年7月9日"], "民事起诉状_20240709"),
            ("a labelled filing date",
             ["原告：李娜", "被告于2023年5月1日借款。", "立案日期：2024-04-02", "附：证据清单"], "民事起诉状_20240402"),
            ("the last of two date lines is the signing",
             ["2024年1月2日", "原告：李娜", "2024年3月5日"], "民事起诉状_20240305"),
            ("only dates in the facts: the first stands",
             ["原告：李娜", "2023年5月1日被告借款，2023年6月1日应还。"], "民事起诉状_20230501"),
        ]
        for name, lines, want in cases:
            with self.subTest(name):
                self.assertEqual(title_of(lines), want)


if __name__ == "__main__":
    unittest.main()
