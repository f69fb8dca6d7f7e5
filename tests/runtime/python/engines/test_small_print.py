"""Small print read by the high-precision engine with the real models: fine
print of contract terms and statement footers, 16 and 20 px high on an A4
page scanned at 300 dpi and 7 pt at 200 dpi, is read as well as ordinary
print, and a page of ordinary print is read at the detector's usual size."""

import os
import sys
import unittest

from engines.harness import CJK_FONT, needs_models
from engine_common import ppocr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "test_support"))
import ocr_pages  # noqa: E402
from ocr_pages import cer  # noqa: E402

TEXT = ("甲方应于每月五日前支付租金，逾期未付的，每日按欠付金额的万分之五支付违约金。乙方有权在合同期满前"
        "三十日内书面通知甲方解除本合同，押金在扣除应付费用后十日内无息退还。本合同未尽事宜，双方可另行签订"
        "补充协议，补充协议与本合同具有同等法律效力。因本合同发生争议的，提交房屋所在地人民法院诉讼解决。")
A4_300 = (2480, 3508)
A4_200 = (1654, 2339)

# Character error rate each page must stay under: the detector at twice
# its usual size read these pages with at most a few characters wrong in a
# thousand, and 2 % is the bound ordinary clean pages are held to; small print
# the detector lost came out 70 % to 99 % wrong (lines run together or
# missed).
MAX_CER = 0.02


def fine_print(px, size, lines=12, seed=0):
    """A page of `lines` lines of text `px` pixels high and the text on it."""
    return ocr_pages.fine_print(TEXT, CJK_FONT, px, size, lines, seed)


@needs_models
class SmallPrintTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.worker = ppocr.Worker(threads=2)

    @classmethod
    def tearDownClass(cls):
        cls.worker.close()

    def test_small_print_is_read(self):
        cases = [
            ("20 px at 300 dpi", 20, A4_300),
            ("16 px at 300 dpi", 16, A4_300),
            ("7 pt at 200 dpi", 19, A4_200),
        ]
        for name, px, size in cases:
            with self.subTest(name):
                im, truth = fine_print(px, size)
                lines = self.worker.read(im).lines
                text = "\n".join(line["text"] for line in lines)
                self.assertLess(cer(truth, text), MAX_CER, text)
                self.assertEqual(len(lines), len(truth.splitlines()), text)

    def test_ordinary_print_keeps_the_usual_detector_size(self):
        # 12 pt at 200 dpi and 8 pt at 300 dpi: the detector sees them large enough.
        for px, size in ((34, A4_200), (33, A4_300)):
            with self.subTest(px=px):
                im, truth = fine_print(px, size, lines=8)
                lines = self.worker.read(im).lines
                self.assertLess(cer(truth, "\n".join(line["text"] for line in lines)), MAX_CER)
                self.assertEqual(self.worker.last_timing["det_side"], ppocr.PAGE_DET_SIDE)


if __name__ == "__main__":
    unittest.main()
