"""filing-audit: the check of a dossier folder against the filing profile.

    core.cli --db <db> filing-audit --target-dir <folder> [--lang zh|en] [--write-report]

Reads the folder only; follows no links. Prints {target_dir, report_path,
issue_total, profile_name, lang, total_files_scanned, conflicts,
missing_folders, missing_work_subdirs, loose_files, duplicate_groups,
naming_issues, empty_folders}, the last seven lists of objects, issue_total
the sum of their lengths. A folder of the profile counts by its number
("03_" matches "03_证据材料" whatever follows).

With --write-report the report is also written as Markdown into the work
folder's report folder (97_…/03_…, made when missing) under a new name
"案卷体检报告_{time}.md"; an existing file is never replaced. The database
is not opened.
"""

import datetime
import hashlib
import os
import re
import stat

from core import filing_scheme
from core.common import CliError, display_text, print_json

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "案卷体检异常"

EXIT_FAILURE = 2

# The scheme's folders come from the one table every filing job reads; the
# template is the one the folder's export manifest names, else the default.
WORK_FOLDER = filing_scheme.WORK_FOLDER
REPORT_SUBDIR = filing_scheme.REPORT_SUBDIR

# Folders of the tool itself, never audited (the import walk skips them too).
SKIPPED_FOLDERS = frozenset(("work", "_pages", "__pycache__", "隼丘交付", "_分类工作"))
# Files that belong in the root: indexes and logs the filing side writes.
ROOT_FILES = frozenset(("README.md", "_Case_Index.md", "_Filing_Log.md", "_案件索引.md", "_事件索引.md",
                        "_归位记录.md", "_整理記録.md"))

_NUMBERED = re.compile(r"^(\d{2})_(.+)$")
_CONFLICT_COPY = re.compile(r"冲突|conflicted copy|conflict\)|的副本|\(\d+\)(?=\.[^.]+$)|（\d+）(?=\.[^.]+$)",
                            re.IGNORECASE)
_BAD_CHARS = re.compile(r'[\\:*?"<>|\x00-\x1f]')
MAX_NAME_CHARS = 120
# Files are hashed only when another file has their size, and only this far.
HASH_CHUNK = 1024 * 1024

TEXTS = {
    "zh": {"title": "案卷体检报告", "folder": "目标文件夹", "profile": "卷宗规范", "scanned": "扫描文件数",
           "issues": "问题总数", "none": "（无）"},
    "en": {"title": "Dossier audit report", "folder": "Folder", "profile": "Profile", "scanned": "Files scanned",
           "issues": "Issues", "none": "(none)"},
}
SECTION_TITLES = {
    "conflicts": ("同步冲突与编号重复", "Conflicts"), "missing_folders": ("缺失目录", "Missing folders"),
    "missing_work_subdirs": ("缺失工作子目录", "Missing work subfolders"), "loose_files": ("散落文件", "Loose files"),
    "duplicate_groups": ("重复文件", "Duplicate files"), "naming_issues": ("命名问题", "Naming issues"),
    "empty_folders": ("空目录", "Empty folders"),
}
LISTS = tuple(SECTION_TITLES)


def add_arguments(parser):
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--lang", default="zh")
    parser.add_argument("--write-report", action="store_true")


def _rel(root, path):
    return display_text(os.path.relpath(path, root))


_numbered = filing_scheme.numbered


def _entries(folder):
    """(name, path, lstat) of a folder's entries, hidden ones left out."""
    out = []
    with os.scandir(folder) as it:
        for entry in it:
            if entry.name.startswith("."):
                continue
            try:
                out.append((entry.name, entry.path, os.lstat(entry.path)))
            except OSError:
                continue
    return sorted(out)


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(HASH_CHUNK), b""):
            h.update(chunk)
    return h.hexdigest()


def audit(root, profile=None, lang="zh"):
    """The audit's lists against the template `profile`. A folder of the
    scheme that is still empty is how a fresh dossier looks, not an issue;
    other empty folders are."""
    result = {k: [] for k in LISTS}
    top_folders = filing_scheme.folders(profile, lang)
    files = []  # (path, size)

    def walk(folder, depth):
        """Returns the number of files below `folder`."""
        count = 0
        for name, path, st in _entries(folder):
            if stat.S_ISDIR(st.st_mode):
                if name in SKIPPED_FOLDERS:
                    continue
                below = walk(path, depth + 1)
                if below == 0 and not _scheme_folder(root, path):
                    result["empty_folders"].append({"path": _rel(root, path)})
                count += below
            elif stat.S_ISREG(st.st_mode):
                count += 1
                files.append((path, st.st_size))
                rel = _rel(root, path)
                if depth == 0 and name not in ROOT_FILES:
                    result["loose_files"].append({"path": rel})
                if _CONFLICT_COPY.search(name):
                    result["conflicts"].append({"kind": "conflict_copy", "path": rel})
                if _BAD_CHARS.search(name) or name != name.strip() or len(name) > MAX_NAME_CHARS:
                    result["naming_issues"].append({"kind": "bad_name", "path": rel})
        return count

    top = [(name, path) for name, path, st in _entries(root) if stat.S_ISDIR(st.st_mode)]
    walk(root, 0)

    numbered = _numbered(name for name, _p in top)
    for number, names in sorted(numbered.items()):
        if len(names) > 1:
            result["conflicts"].append({"kind": "same_number", "number": number, "folders": names})
    for name, _path in top:
        if name not in SKIPPED_FOLDERS and not _NUMBERED.match(name):
            result["naming_issues"].append({"kind": "unnumbered_folder", "path": display_text(name)})
    for number, name in top_folders:
        if number not in numbered:
            result["missing_folders"].append({"folder": name})
    work = numbered.get(WORK_FOLDER)
    if work:
        present = _numbered(name for name, _p, st in _entries(os.path.join(root, work[0]))
                            if stat.S_ISDIR(st.st_mode))
        for number, name in filing_scheme.work_subdirs(lang):
            if number not in present:
                result["missing_work_subdirs"].append({"folder": "{}/{}".format(work[0], name)})

    by_size = {}
    for path, size in files:
        if size > 0:
            by_size.setdefault(size, []).append(path)
    for size, paths in sorted(by_size.items()):
        if len(paths) < 2:
            continue
        by_hash = {}
        for path in paths:
            try:
                by_hash.setdefault(_digest(path), []).append(path)
            except OSError:
                continue
        for digest, same in sorted(by_hash.items()):
            if len(same) > 1:
                result["duplicate_groups"].append(
                    {"sha256": digest, "size": size, "paths": sorted(_rel(root, p) for p in same)})
    return result, len(files), work[0] if work else None


def _scheme_folder(root, path):
    """Whether `path` is a numbered top folder or a numbered subfolder of
    the work folder."""
    parts = os.path.relpath(path, root).split(os.sep)
    if len(parts) == 1:
        return bool(_NUMBERED.match(parts[0]))
    if len(parts) == 2:
        m = _NUMBERED.match(parts[0])
        return bool(m and m.group(1) == WORK_FOLDER and _NUMBERED.match(parts[1]))
    return False


def render_report(answer, lang):
    t = TEXTS[lang]
    out = ["# {}".format(t["title"]), "",
           "- {}: {}".format(t["folder"], answer["target_dir"]),
           "- {}: {}".format(t["profile"], answer["profile_name"]),
           "- {}: {}".format(t["scanned"], answer["total_files_scanned"]),
           "- {}: {}".format(t["issues"], answer["issue_total"]), ""]
    for key in LISTS:
        out += ["## {}（{}）".format(SECTION_TITLES[key][0 if lang == "zh" else 1], len(answer[key])), ""]
        items = answer[key]
        if not items:
            out += [t["none"], ""]
            continue
        for item in items:
            out.append("- " + "；".join("{}: {}".format(k, v if not isinstance(v, list) else "、".join(v))
                                       for k, v in item.items()))
        out.append("")
    return "\n".join(out)


def write_report(root, work_folder, answer, lang, profile=None, names_lang="zh"):
    """Writes the report in `lang` under a new name into 97_…/03_… (named in
    the dossier's own `names_lang` when they must be made); returns its path."""
    work = os.path.join(root, work_folder or dict(filing_scheme.folders(profile, names_lang))[WORK_FOLDER])
    os.makedirs(work, exist_ok=True)
    reports = _numbered(name for name, _p, st in _entries(work) if stat.S_ISDIR(st.st_mode)).get(REPORT_SUBDIR)
    folder = os.path.join(work, reports[0] if reports else dict(filing_scheme.work_subdirs(names_lang))[REPORT_SUBDIR])
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    data = render_report(answer, lang).encode("utf-8")
    for n in range(1, 1000):
        name = "案卷体检报告_{}{}.md".format(stamp, "" if n == 1 else "_{}".format(n))
        path = os.path.join(folder, name)
        try:
            # O_EXCL: a report of the same second is never replaced.
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path
    raise CliError("无法为体检报告取得新文件名", EXIT_FAILURE)


def run(args):
    lang = (args.lang or "").strip().lower() or "zh"
    lang = "en" if lang.startswith("en") else "zh"
    root = os.path.abspath(args.target_dir)
    if not os.path.isdir(root):
        raise CliError("目标文件夹不存在: {}".format(display_text(args.target_dir)), EXIT_FAILURE)
    manifest = filing_scheme.read_manifest(root)
    profile = manifest.get("filing_profile") if isinstance(manifest.get("filing_profile"), str) else None
    # Folder names follow the language the dossier was exported in.
    names_lang = manifest.get("filing_lang") if isinstance(manifest.get("filing_lang"), str) else "zh"
    try:
        lists, scanned, work_folder = audit(root, profile, names_lang)
    except OSError as e:
        raise CliError("读取文件夹失败: {}".format(e), EXIT_FAILURE)
    answer = {"target_dir": display_text(root), "report_path": None,
              "issue_total": sum(len(lists[k]) for k in LISTS),
              "profile_name": filing_scheme.profile_name(profile, lang), "lang": lang,
              "total_files_scanned": scanned}
    answer.update(lists)
    if args.write_report:
        try:
            answer["report_path"] = display_text(write_report(root, work_folder, answer, lang, profile, names_lang))
        except OSError as e:
            raise CliError("写入体检报告失败: {}".format(e), EXIT_FAILURE)
    print_json(answer)
    return 0
