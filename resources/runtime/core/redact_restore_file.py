"""redact-restore-file: writes a restored copy of a file that came back
from outside with tokens in it.

    core.cli --db <db> redact-restore-file --case-id <id> --input <file> --output <file>

Formats: .docx (every paragraph of every text part restored in place: the
body with its tables, nested tables and text boxes, headers, footers, notes
and comments; a token's original goes into the run the token begins in, so
formatting stays), .md, .markdown and .txt (UTF-8, a leading BOM kept).
unresolved_tokens lists every token still in the written file, read back
after writing. The output never replaces the input (the
same file, however named, is refused) nor any file already there: it is
written under a temporary name and, when complete, linked under the asked
name or, when that is taken, the first free "<stem>_2<ext>", "<stem>_3<ext>"
… (the answer's output_path says which); it is listed in its folder's
export manifest. A
Word file is checked for its member count and unpacked size before it is
opened. Prints RestoreFileResult.
"""

import io
import os
import re
import zipfile
import zlib

from core.common import CliError, connect_readonly, print_json
from core.files import place_without_replacing
from core.redaction import TOKEN_RE, Restorer, load_entries, record_in_manifest, remove_quietly, write_new_file

EXIT_USAGE = 2

# Standard error reaches the lawyer whole: a crash is one line too.
CRASH_LABEL = "还原异常"

FORMATS = {".docx": "docx", ".md": "md", ".markdown": "md", ".txt": "txt"}
MAX_DOCX_MEMBERS = 5000
MAX_DOCX_UNPACKED = 512 * 1024 * 1024
MAX_TEXT_BYTES = 256 * 1024 * 1024


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)


def _same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _check_docx(data):
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile:
        raise CliError("不是有效的 Word 文件", EXIT_USAGE)
    members = z.infolist()
    if len(members) > MAX_DOCX_MEMBERS:
        raise CliError("Word 文件成员过多（{} 个），已拒绝".format(len(members)), EXIT_USAGE)
    if sum(m.file_size for m in members) > MAX_DOCX_UNPACKED:
        raise CliError("Word 文件解压后过大，已拒绝", EXIT_USAGE)


_W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
# The parts of a Word file that hold text a reader sees: the body (tables,
# nested tables and text boxes inside it), headers, footers, foot- and
# endnotes, comments.
_TEXT_PARTS = re.compile(r"^word/(document|header\d*|footer\d*|footnotes|endnotes|comments|glossary/document)\.xml$")


def _paragraph_texts(paragraph):
    """The w:t elements that belong to `paragraph` itself, in order: those of
    a text box or another paragraph nested inside it are its own."""
    out = []
    for t in paragraph.iter(_W + "t"):
        owner = t.getparent()
        while owner is not None and owner.tag != _W + "p":
            owner = owner.getparent()
        if owner is paragraph:
            out.append(t)
    return out


def _restore_paragraph(paragraph, restorer):
    """Restores the tokens of one paragraph in place. A token's original
    goes into the run the token begins in, so every other run keeps its
    text and formatting; the rest of a token split over runs is taken out
    of the runs it spilled into."""
    nodes = _paragraph_texts(paragraph)
    if not nodes:
        return
    texts = [t.text or "" for t in nodes]
    joined = "".join(texts)
    if not TOKEN_RE.search(joined):
        return
    starts = []
    at = 0
    for text in texts:
        starts.append(at)
        at += len(text)

    def node_of(offset):
        i = 0
        while i + 1 < len(starts) and starts[i + 1] <= offset:
            i += 1
        return i

    for m in reversed(list(TOKEN_RE.finditer(joined))):
        original = restorer.replacement(m)
        if original is None:
            continue
        first, last = node_of(m.start()), node_of(m.end() - 1)
        for i in range(last, first - 1, -1):
            lo = max(m.start(), starts[i]) - starts[i]
            hi = min(m.end(), starts[i] + len(texts[i])) - starts[i]
            texts[i] = texts[i][:lo] + (original if i == first else "") + texts[i][hi:]
    for t, text in zip(nodes, texts):
        if (t.text or "") != text:
            t.text = text
            t.set(_XML_SPACE, "preserve")


def _restore_docx(data, restorer):
    """The Word file with every token of every text part restored; the
    other members are copied byte for byte."""
    _check_docx(data)
    try:
        from lxml import etree
    except ImportError:
        raise CliError("还原 Word 需要 python3-lxml", 1)
    out = io.BytesIO()
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as w:
            if "word/document.xml" not in z.namelist():
                raise CliError("无法读取 Word 文件: 缺少 word/document.xml", EXIT_USAGE)
            for info in z.infolist():
                body = z.read(info)
                if _TEXT_PARTS.match(info.filename):
                    root = etree.fromstring(body, etree.XMLParser(resolve_entities=False, no_network=True,
                                                                  huge_tree=True))
                    for paragraph in root.iter(_W + "p"):
                        _restore_paragraph(paragraph, restorer)
                    body = etree.tostring(root, xml_declaration=True, encoding="UTF-8", standalone=True)
                w.writestr(info, body)
    except (zipfile.BadZipFile, etree.XMLSyntaxError, KeyError, EOFError, zlib.error) as e:
        raise CliError("无法读取 Word 文件: {}".format(e), EXIT_USAGE)
    return out.getvalue()


def docx_text(data):
    """The text of a Word file's text parts, a line per paragraph."""
    from lxml import etree
    out = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for name in z.namelist():
            if _TEXT_PARTS.match(name):
                root = etree.fromstring(z.read(name), etree.XMLParser(resolve_entities=False, no_network=True,
                                                                      huge_tree=True))
                for paragraph in root.iter(_W + "p"):
                    out.append("".join(t.text or "" for t in _paragraph_texts(paragraph)))
    return "\n".join(out)


def tokens_left(fmt, data):
    """Every token still in the written output, once each in order: what
    unresolved_tokens reports, counted after writing."""
    if fmt == "docx":
        text = docx_text(data)
    else:
        text = data.decode("utf-8", "replace")
    out = []
    for m in TOKEN_RE.finditer(text):
        token = "[{}]".format(m.group("core"))
        if token not in out:
            out.append(token)
    return out


def _restore_text(data, restorer):
    bom = data.startswith(b"\xef\xbb\xbf")
    try:
        text = data[3 if bom else 0:].decode("utf-8")
    except UnicodeDecodeError:
        raise CliError("文件不是 UTF-8 文本", EXIT_USAGE)
    return (b"\xef\xbb\xbf" if bom else b"") + restorer.restore(text).encode("utf-8")


MAX_FREE_NAME = 999


def _place_under_free_name(tmp, output):
    """Gives the finished temporary file `tmp` the name `output`, or the first
    free numbered name beside it, without ever replacing a file: placing
    fails when the name exists, so a file made meanwhile by someone else is
    kept too. Returns the path used."""
    stem, ext = os.path.splitext(output)
    for n in range(1, MAX_FREE_NAME + 1):
        candidate = output if n == 1 else "{}_{}{}".format(stem, n, ext)
        if place_without_replacing(tmp, candidate):
            return candidate
    raise CliError("没有可用的输出文件名（已到 _{}）: {}".format(MAX_FREE_NAME, output), EXIT_USAGE)


def run(args):
    source = os.path.abspath(args.input)
    output = os.path.abspath(args.output)
    fmt = FORMATS.get(os.path.splitext(source)[1].lower())
    if fmt is None:
        raise CliError("不支持的文件格式: {}".format(os.path.basename(source)), EXIT_USAGE)
    if not os.path.isfile(source):
        raise CliError("找不到要还原的文件: {}".format(args.input), EXIT_USAGE)
    if _same_file(source, output):
        raise CliError("输出文件不能与输入文件相同", EXIT_USAGE)
    if os.path.islink(output):
        raise CliError("输出路径是符号链接，已拒绝: {}".format(args.output), EXIT_USAGE)
    if os.path.isdir(output):
        raise CliError("输出路径是文件夹: {}".format(args.output), EXIT_USAGE)
    folder = os.path.dirname(output)
    if not os.path.isdir(folder):
        raise CliError("输出目录不存在: {}".format(folder), EXIT_USAGE)
    if os.path.getsize(source) > MAX_TEXT_BYTES:
        raise CliError("文件过大，已拒绝", EXIT_USAGE)
    with open(source, "rb") as f:
        data = f.read()
    conn = connect_readonly(args.db)
    try:
        restorer = Restorer(load_entries(conn, args.case_id))
    finally:
        conn.close()
    restored = _restore_docx(data, restorer) if fmt == "docx" else _restore_text(data, restorer)
    tmp = write_new_file(output, restored)
    try:
        with open(tmp, "rb") as f:
            unresolved = tokens_left(fmt, f.read())
        output = _place_under_free_name(tmp, output)
    finally:
        remove_quietly(tmp)
    record_in_manifest(folder, [os.path.basename(output)])
    print_json({"case_id": args.case_id, "input_path": source, "output_path": output, "format": fmt,
                "exact_replacements": restorer.exact, "fuzzy_replacements": restorer.fuzzy,
                "unresolved_tokens": unresolved, "size_bytes": len(restored)})
    return 0
