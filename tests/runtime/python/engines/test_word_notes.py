"""The office engine on what a Word file holds beside its body: footnotes,
endnotes, headers and footers, comments and tracked changes, as a lawyer's
contract carries them."""

import unittest
import zipfile

from engines.harness import OFFICE, Workspace, run_engine

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS = 'xmlns:w="{}" xmlns:r="{}"'.format(W, R)
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = "application/vnd.openxmlformats-officedocument.wordprocessingml."


def _p(*runs):
    return "<w:p>{}</w:p>".format("".join(runs))


def _r(text):
    return '<w:r><w:t xml:space="preserve">{}</w:t></w:r>'.format(text)


def _story(tag, paragraphs, **attrs):
    extra = "".join(' w:{}="{}"'.format(k, v) for k, v in attrs.items())
    return "<w:{0}{1}>{2}</w:{0}>".format(tag, extra, "".join(_p(_r(t)) for t in paragraphs))


def _sect(header="rIdH1", footer="rIdF1", first=None):
    refs = '<w:headerReference w:type="default" r:id="{}"/>'.format(header)
    if first:
        refs += '<w:headerReference w:type="first" r:id="{}"/>'.format(first)
    refs += '<w:footerReference w:type="default" r:id="{}"/>'.format(footer)
    return "<w:sectPr>{}</w:sectPr>".format(refs)


def contract_docx(path):
    """A contract of two sections that both name the same header and footer
    (the first page has a header of its own that reads the same), a footnote
    and an endnote, a comment on one sentence, an insertion and a deletion,
    and a footnote inside a table cell."""
    body = "".join([
        _p(_r("设备买卖合同")),
        _p(_r("第一条 总价人民币1,200,000元"), '<w:r><w:footnoteReference w:id="1"/></w:r>', _r("。")),
        _p(_r("第二条 交付：乙方应于"),
           '<w:del w:id="9" w:author="钱"><w:r><w:delText>2023年3月1日</w:delText></w:r></w:del>',
           '<w:ins w:id="8" w:author="钱">{}</w:ins>'.format(_r("2023年3月15日")),
           _r("前交货。"),
           '<w:commentRangeStart w:id="0"/>', _r("质量异议期为验收后九十日。"), '<w:commentRangeEnd w:id="0"/>',
           '<w:r><w:commentReference w:id="0"/></w:r>'),
        # The first section ends here; the second repeats its header and footer.
        '<w:p><w:pPr>{}</w:pPr>{}</w:p>'.format(_sect(first="rIdH2"), _r("第三条 质保期十二个月。")),
        "<w:tbl><w:tr><w:tc>{}</w:tc><w:tc>{}</w:tc></w:tr></w:tbl>".format(
            _p(_r("货物")), _p(_r("车床"), '<w:r><w:footnoteReference w:id="2"/></w:r>')),
        _p(_r("签订日期：2023年1月18日"), '<w:r><w:endnoteReference w:id="3"/></w:r>'),
        _sect(),
    ])
    parts = {
        "word/document.xml": "<w:document {}><w:body>{}</w:body></w:document>".format(NS, body),
        "word/footnotes.xml": "<w:footnotes {}>{}{}{}</w:footnotes>".format(
            NS, '<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>',
            _story("footnote", ["总价含13%增值税及运费。"], id="1"), _story("footnote", ["型号CK6150。"], id="2")),
        "word/endnotes.xml": "<w:endnotes {}>{}</w:endnotes>".format(NS, _story("endnote", ["本合同一式四份。"], id="3")),
        "word/comments.xml": "<w:comments {}>{}</w:comments>".format(
            NS, _story("comment", ["异议期过短，建议争取一百八十日。"], id="0", author="赵律师")),
        "word/header1.xml": "<w:hdr {}>{}</w:hdr>".format(NS, _p(_r("上海甲乙贸易有限公司合同专用"))),
        "word/header2.xml": "<w:hdr {}>{}</w:hdr>".format(NS, _p(_r("上海甲乙贸易有限公司合同专用"))),
        "word/footer1.xml": "<w:ftr {}>{}</w:ftr>".format(NS, _p(_r("机密 仅供诉讼使用"))),
    }
    rels = [("rIdH1", "header", "header1.xml"), ("rIdH2", "header", "header2.xml"),
            ("rIdF1", "footer", "footer1.xml"), ("rIdN1", "footnotes", "footnotes.xml"),
            ("rIdN2", "endnotes", "endnotes.xml"), ("rIdC1", "comments", "comments.xml")]
    kinds = {"header": "header+xml", "footer": "footer+xml", "footnotes": "footnotes+xml",
             "endnotes": "endnotes+xml", "comments": "comments+xml"}
    types = "".join('<Override PartName="/word/{}" ContentType="{}{}"/>'.format(target, CT, kinds[kind])
                    for _, kind, target in rels)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="{}document.main+xml"/>{}</Types>'
                   .format(CT, types))
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="{}officeDocument" Target="word/document.xml"/></Relationships>'
                   .format(REL))
        z.writestr("word/_rels/document.xml.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{}'
                   '</Relationships>'.format("".join(
                       '<Relationship Id="{}" Type="{}{}" Target="{}"/>'.format(i, REL, kind, target)
                       for i, kind, target in rels)))
        for name, xml in parts.items():
            z.writestr(name, '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' + xml)
    return path


class WordNotesTest(unittest.TestCase):
    def test_notes_headers_footers_and_comments_are_labelled_blocks_in_reading_order(self):
        ws = Workspace(self)
        run = run_engine(OFFICE, contract_docx(ws.path("设备买卖合同.docx")), ws.root / "run")
        self.assertEqual(run.code, 0, run)
        texts = run.text().split("\n")
        self.assertEqual(texts, [
            # The header once, although both sections and the first page name one.
            "【页眉】上海甲乙贸易有限公司合同专用",
            "设备买卖合同",
            "第一条 总价人民币1,200,000元[脚注1]。",
            "【脚注1】总价含13%增值税及运费。",
            # The insertion kept, the deletion dropped; the comment after its paragraph.
            "第二条 交付：乙方应于2023年3月15日前交货。质量异议期为验收后九十日。",
            "【批注·赵律师】异议期过短，建议争取一百八十日。（批注于：“质量异议期为验收后九十日。”）",
            "第三条 质保期十二个月。",
            "货物\t车床[脚注2]",
            "【脚注2】型号CK6150。",
            "签订日期：2023年1月18日[尾注1]",
            "【尾注1】本合同一式四份。",
            "【页脚】机密 仅供诉讼使用",
        ])

    def test_a_file_without_side_parts_reads_as_before(self):
        ws = Workspace(self)
        path = contract_docx(ws.path("c.docx"))
        # The same body with its side parts and their references gone.
        with zipfile.ZipFile(path) as z:
            document = z.read("word/document.xml").decode()
        import re
        document = re.sub(r"<w:(headerReference|footerReference|footnoteReference|endnoteReference|commentReference|"
                          r"commentRangeStart|commentRangeEnd)[^>]*/>", "", document)
        bare = ws.path("bare.docx")
        with zipfile.ZipFile(path) as src, zipfile.ZipFile(bare, "w") as z:
            for info in src.infolist():
                data = document.encode() if info.filename == "word/document.xml" else src.read(info)
                z.writestr(info, data)
        run = run_engine(OFFICE, bare, ws.root / "run")
        self.assertEqual(run.code, 0, run)
        texts = run.text().split("\n")
        self.assertEqual(texts, ["设备买卖合同", "第一条 总价人民币1,200,000元。",
                                 "第二条 交付：乙方应于2023年3月15日前交货。质量异议期为验收后九十日。",
                                 "第三条 质保期十二个月。", "货物\t车床", "签订日期：2023年1月18日"])


if __name__ == "__main__":
    unittest.main()
