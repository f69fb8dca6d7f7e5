"""redact-restore-file: writes a restored copy of a file that came back
from outside with tokens in it.

    core.cli --db <db> redact-restore-file --case-id <id> --input <file> --output <file>

Formats: .docx (the text of each paragraph of the body, tables, headers and
footers restored in place, so styles and tables stay), .md, .markdown and
.txt (UTF-8, a leading BOM kept). The output never replaces the input (the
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
import zipfile

from core.common import CliError, connect_readonly, print_json
from core.files import place_without_replacing
from core.redaction import Restorer, load_entries, record_in_manifest, remove_quietly, write_new_file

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


def _paragraphs(document):
    def of_cells(tables):
        for table in tables:
            for row in table.rows:
                for cell in row.cells:
                    yield from cell.paragraphs
                    yield from of_cells(cell.tables)
    yield from document.paragraphs
    yield from of_cells(document.tables)
    for section in document.sections:
        for part in (section.header, section.footer, section.first_page_header, section.first_page_footer,
                     section.even_page_header, section.even_page_footer):
            if part.is_linked_to_previous:
                continue
            yield from part.paragraphs
            yield from of_cells(part.tables)


def _restore_docx(data, restorer):
    _check_docx(data)
    try:
        import docx
    except ImportError:
        raise CliError("还原 Word 需要 python3-docx", 1)
    try:
        document = docx.Document(io.BytesIO(data))
    except Exception as e:  # noqa: BLE001 - any reading fault is the file's
        raise CliError("无法读取 Word 文件: {}".format(e), EXIT_USAGE)
    seen = set()
    for paragraph in _paragraphs(document):
        if id(paragraph._p) in seen:
            continue
        seen.add(id(paragraph._p))
        runs = paragraph.runs
        if not runs:
            continue
        text = "".join(run.text for run in runs)
        restored = restorer.restore(text)
        if restored == text:
            continue
        # A token may be split over runs: the paragraph's text goes into its
        # first run, which keeps its style, and the other runs are emptied.
        runs[0].text = restored
        for run in runs[1:]:
            run.text = ""
    out = io.BytesIO()
    document.save(out)
    return out.getvalue()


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
        output = _place_under_free_name(tmp, output)
    finally:
        remove_quietly(tmp)
    record_in_manifest(folder, [os.path.basename(output)])
    print_json({"case_id": args.case_id, "input_path": source, "output_path": output, "format": fmt,
                "exact_replacements": restorer.exact, "fuzzy_replacements": restorer.fuzzy,
                "unresolved_tokens": restorer.unresolved, "size_bytes": len(restored)})
    return 0
