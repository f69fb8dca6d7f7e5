"""The document script's minutes mode run as the back end runs it (the script
path, --meeting-minutes-stdin, --output, the document on standard input):
utterances of every shape the front end may send, and the inputs refused
with one line on standard error, exit 1 and no file."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import docx

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "resources", "runtime", "core",
                      "legal_docx.py")

DOCUMENT = {"audio_filename": "会谈录音_0301.mp3", "case_name": "张三诉李四", "case_number": "", "client_names": ["张三"],
            "duration_display": "01:02:03", "ended_at": "2025-03-01 11:50", "law_firm": "某某律师事务所",
            "lawyer_name": "王某 律师", "location": "某某律师事务所会谈室", "started_at": "2025-03-01 10:48",
            "utterances": []}


def run(doc_bytes, out):
    return subprocess.run([sys.executable, os.path.abspath(SCRIPT), "--meeting-minutes-stdin", "--output", out],
                          input=doc_bytes, capture_output=True, timeout=120)


class MeetingMinutes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def out(self, name="会谈笔录.docx"):
        return os.path.join(self.dir.name, name)

    def test_utterances_of_every_shape(self):
        cases = [
            (None, ["（本次会谈无转写内容）"]),
            ({"text": "不是列表"}, ["（本次会谈无转写内容）"]),
            ([{"offset_sec": 3725, "speaker_id": "spk_2", "speaker_label": " ", "text": " 好的 ", "starred": True,
               "lawyer_note": " 要点 "}, "x", 5, {"offset_sec": "5", "text": "无时间"}],
             ["[1:02:05] spk_2：好的 ★（律师批注：要点）", "无时间"]),
        ]
        for i, (utterances, want) in enumerate(cases):
            doc = dict(DOCUMENT, utterances=utterances)
            out = self.out("m{}.docx".format(i))
            done = run(json.dumps(doc, ensure_ascii=False).encode("utf-8"), out)
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8"))
            paragraphs = [p.text for p in docx.Document(out).paragraphs]
            start = paragraphs.index("会谈内容") + 1
            self.assertEqual(paragraphs[start:start + len(want)], want)

    def test_characters_a_document_cannot_hold(self):
        # One stray control character (a pasted vertical tab, a bell) must not
        # fail the minutes: breaks become line breaks, the rest goes.
        doc = dict(DOCUMENT, case_name="张三\x07诉李四\ufffe", location="会谈室\x00",
                   utterances=[{"offset_sec": 1, "speaker_label": "律师\x1b", "text": "第一行\x0b第二行\x0c第三行"},
                               {"offset_sec": 2, "text": "半个\ud800字符\uffff\x08与\t制表"}])
        out = self.out()
        done = run(json.dumps(doc, ensure_ascii=True).encode("utf-8"), out)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8"))
        document = docx.Document(out)
        paragraphs = [p.text for p in document.paragraphs]
        cells = [c.text for t in document.tables for row in t.rows for c in row.cells]
        start = paragraphs.index("会谈内容") + 1
        self.assertEqual(paragraphs[start:start + 2], ["[00:01] 律师：第一行\n第二行\n第三行", "[00:02] 半个字符与\t制表"])
        everything = "".join(paragraphs + cells)
        self.assertIn("张三诉李四", everything)
        for bad in ("\x07", "\x00", "\x1b", "\ufffe", "\uffff", "\x08", "\x0b"):
            self.assertNotIn(bad, everything)

    def test_refused_inputs_write_nothing(self):
        cases = [
            (b"\xff\xfe", "会谈笔录数据不是 UTF-8 JSON"),
            (b"[]", "会谈笔录数据不是 JSON 对象"),
            (json.dumps(dict(DOCUMENT, case_name=None)).encode("utf-8"), "会谈笔录数据缺少文本字段: case_name"),
            (json.dumps(dict(DOCUMENT, client_names=["a", 1])).encode("utf-8"),
             "会谈笔录数据的 client_names 不是文本数组"),
        ]
        for raw, text in cases:
            done = run(raw, self.out())
            self.assertEqual(done.returncode, 1, raw)
            self.assertIn(text, done.stderr.decode("utf-8"))
            self.assertFalse(os.path.exists(self.out()))
        self.assertEqual(os.listdir(self.dir.name), [])

    def test_an_existing_file_is_never_replaced(self):
        with open(self.out(), "wb") as f:
            f.write(b"the lawyer's file")
        done = run(json.dumps(DOCUMENT).encode("utf-8"), self.out())
        self.assertEqual(done.returncode, 1)
        with open(self.out(), "rb") as f:
            self.assertEqual(f.read(), b"the lawyer's file")
        self.assertEqual(sorted(n for n in os.listdir(self.dir.name) if not n.startswith(".kestrelmound")),
                         ["会谈笔录.docx"])


if __name__ == "__main__":
    unittest.main()
