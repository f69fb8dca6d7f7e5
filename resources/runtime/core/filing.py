"""Filing a case into the numbered folder scheme: the proposal (where each
document goes, versions of one title grouped) and the export of the dossier
into a target folder (originals into 01 under their own names, each
document's transcript under its normalised title into its folder).

    core.cli --db D filing-propose --case-id C [--profile P] [--lang L] [--side S] [--minimal]
    core.cli --db D filing-export --case-id C --target-dir T --config-stdin [same options] [--md-only]

The export's standard input is {"folder_overrides": {doc_id: folder}, "version_resolutions": {group_id:
"latest" | "keep_all"}} or {}. A resolved "latest" files the older versions into the work folder's drafts.
"""

import os
import re

from core import filing_scheme
from core.common import CliError, connect_readonly, display_text, print_json, vault_root
from core.export_report import doc_type_name
from core.organize_common import (EXIT_USAGE, CaseTexts, FolderExport, add_case_argument, case_documents, case_id_of,
                                  read_stdin_json, require_case, source_path)

# Standard error reaches the lawyer as it is.
CRASH_LABEL = "案卷归位异常"

# Version words stripped before titles are compared: "起诉状（修改稿）" and
# "起诉状 v2" are versions of "起诉状".
_VERSION_WORDS = re.compile(r"(?:[（(\[【]?\s*(?:修改稿|修订稿|定稿|终稿|最终版?|初稿|草稿|v\d+|第[一二三四五六七八九十\d]+稿)"
                            r"\s*[)）\]】]?|[（(]\d{1,2}[)）])$", re.IGNORECASE)
_SPACES = re.compile(r"[\s_\-—·]+")
OLD_VERSION_FOLDER = filing_scheme.WORK_FOLDER
DRAFTS_SUBDIR = "02"


def add_template_arguments(parser):
    add_case_argument(parser)
    parser.add_argument("--profile")
    parser.add_argument("--lang")
    parser.add_argument("--side")
    parser.add_argument("--minimal", action="store_true")


def base_title(title):
    t = (title or "").strip()
    for _ in range(3):
        stripped = _VERSION_WORDS.sub("", t).strip()
        if stripped == t:
            break
        t = stripped
    return _SPACES.sub("", t).lower()


def target_key(doc, profile, side):
    pinned = (doc.pinned_key or "").strip()
    if filing_scheme.numbered([pinned + "_"]) or re.fullmatch(r"\d{2}", pinned):
        return pinned[:2]
    key = filing_scheme.folder_for(doc.doc_type, doc.title, profile)
    # Evidence submitted by the other side is the opposing evidence.
    if key == "05" and side and doc.submitting_party and doc.submitting_party.strip() != side.strip():
        key = "06"
    return key


def proposal(conn, case_id, profile, lang, side, minimal, docs=None):
    docs = case_documents(conn, case_id) if docs is None else docs
    names = dict(filing_scheme.folders(profile, lang))
    items = []
    for d in docs:
        items.append({
            "doc_id": d.id, "doc_title": d.title, "doc_type": d.doc_type, "page_count": d.page_count,
            "is_split_subset": d.siblings > 1, "target_key": target_key(d, profile, side),
            "submitting_party": d.submitting_party, "semantic_group": d.semantic_group,
            "semantic_summary": d.semantic_summary, "semantic_diff_note": d.semantic_diff_note,
        })
    groups = {}
    for d, item in zip(docs, items):
        key = base_title(d.title)
        if key:
            groups.setdefault(key, []).append((d, item))
    groups = _split_same_named_files(groups)
    version_groups = []
    for n, (_key, members) in enumerate(sorted(groups.items(), key=lambda kv: kv[1][0][0].created_at), 1):
        if len(members) < 2:
            continue
        latest = max(members, key=lambda m: (m[0].created_at, m[0].id))
        version_groups.append({
            "group_id": "v{}".format(n), "label": latest[0].title, "docs": [m[0].id for m in members],
            "latest_doc_id": latest[0].id, "suggested_target_key": latest[1]["target_key"],
            "old_target_key": OLD_VERSION_FOLDER,
        })
    used = {item["target_key"] for item in items}
    folder_list = [{"key": key, "display": name} for key, name in filing_scheme.folders(profile, lang)
                   if not minimal or key in used or key in _ALWAYS]
    return {"profile_id": filing_scheme.template_id(profile), "profile_name": filing_scheme.profile_name(profile, lang),
            "folders": folder_list, "items": items, "version_groups": version_groups,
            "profiles": filing_scheme.profile_list(), "minimal": bool(minimal),
            "folder_names": names}


def _project_folder(doc):
    # The folder of the file in the lawyer's project (the vault's copy has
    # the vault's folders), slashes either way.
    return os.path.dirname((doc.project_path or "").replace("\\", "/"))


def _split_same_named_files(groups):
    """Files of one name in different folders are different documents, not
    versions of one: each party's 收据.jpg or 身份证.jpg in its own folder.
    A group holding such files is split by folder, each folder's other
    versions of the title (收据（修改稿）) staying with that folder's file."""
    out = {}
    for key, members in groups.items():
        folders_of = {}
        for d, _item in members:
            folders_of.setdefault((d.file_name or "").casefold(), set()).add(_project_folder(d))
        split = set()
        for name, folders in folders_of.items():
            if name and len(folders) > 1:
                split |= folders
        for d, item in members:
            folder = _project_folder(d)
            out.setdefault((key, folder if folder in split else None), []).append((d, item))
    return out


# Folders a minimal dossier still has: the overview, the originals, the work folder.
_ALWAYS = (filing_scheme.INDEX_FOLDER, filing_scheme.RAW_FOLDER, filing_scheme.WORK_FOLDER)


def run_propose(args):
    case_id = case_id_of(args)
    conn = connect_readonly(args.db)
    try:
        require_case(conn, case_id)
        answer = proposal(conn, case_id, args.profile, args.lang, args.side, args.minimal)
    finally:
        conn.close()
    answer.pop("folder_names")
    print_json(answer)
    return 0


def _overrides(doc):
    if doc is None:
        return {}, {}
    if not isinstance(doc, dict):
        raise CliError("overrides 必须是 JSON 对象", EXIT_USAGE)
    folders = doc.get("folder_overrides") if isinstance(doc.get("folder_overrides"), dict) else {}
    versions = doc.get("version_resolutions") if isinstance(doc.get("version_resolutions"), dict) else {}
    return folders, versions


def _index_markdown(plan, placed):
    lines = ["# 案件索引", "", "| 文书 | 类型 | 文件夹 | 文件 |", "|---|---|---|---|"]
    for title, doc_type, folder, rel in placed:
        lines.append("| {} | {} | {} | {} |".format(title.replace("|", "/"), doc_type_name(doc_type), folder, rel.replace("|", "/")))
    lines.append("")
    lines.append("卷宗规范: {}".format(plan["profile_name"]))
    return "\n".join(lines) + "\n"


def _foreign_folders(target, profile, lang):
    """The top folders of `target` numbered by another naming scheme."""
    root = os.path.normpath(target) if target and os.path.isabs(target) else None
    try:
        entries = [e.name for e in os.scandir(root) if e.is_dir()] if root and os.path.isdir(root) else []
    except OSError:
        return []
    return filing_scheme.foreign_numbered(entries, profile, lang)


def export(conn, case_id, args, overrides):
    foreign = _foreign_folders(args.target_dir, args.profile, args.lang)
    if foreign:
        # Another scheme's numbered folders: filing into them would mix two
        # numberings, so nothing is written at all.
        root = os.path.normpath(args.target_dir)
        return {"status": "conflicts", "target_dir": display_text(root), "created_dirs": [], "exported_docs": 0,
                "conflicts": [{"path": display_text(n), "reason": "other_naming_scheme"} for n in foreign],
                "written_files": 0, "unchanged_files": 0,
                "manifest_path": display_text(os.path.join(root, filing_scheme.MANIFEST_NAME))}
    vault = vault_root(args)
    all_docs = case_documents(conn, case_id)
    plan = proposal(conn, case_id, args.profile, args.lang, args.side, args.minimal, all_docs)
    folder_overrides, versions = _overrides(overrides)
    names = plan["folder_names"]
    out = FolderExport(args.target_dir, manifest_extra={
        "filing_profile": plan["profile_id"], "filing_lang": filing_scheme.lang_id(args.lang),
        "filing_minimal": bool(args.minimal), "case_id": case_id})
    for f in plan["folders"]:
        out.ensure_dir(f["display"])
    work = names[filing_scheme.WORK_FOLDER]
    for _n, sub in filing_scheme.work_subdirs(args.lang):
        out.ensure_dir(os.path.join(work, sub))
    drafts = os.path.join(work, dict(filing_scheme.work_subdirs(args.lang))[DRAFTS_SUBDIR])

    older = set()
    for g in plan["version_groups"]:
        if versions.get(g["group_id"]) == "latest":
            older.update(d for d in g["docs"] if d != g["latest_doc_id"])

    docs = {d.id: d for d in all_docs}
    texts = CaseTexts(conn, case_id, markdown=True)
    placed = []
    copied_raw = {}
    exported = 0
    for item in plan["items"]:
        d = docs[item["doc_id"]]
        key = folder_overrides.get(d.id)
        key = key[:2] if isinstance(key, str) and key[:2] in names else item["target_key"]
        folder = drafts if d.id in older else names.get(key, names[filing_scheme.OTHER_FOLDER])
        body = texts.text(d.id)
        title = filing_scheme.normalise_title(d.title)
        rel = out.unique_rel(folder, title + ".md")
        out.write_bytes(rel, "# {}\n\n{}\n".format(d.title or title, body).encode("utf-8"))
        placed.append((d.title or title, d.doc_type, folder, rel))
        exported += 1
        if not args.md_only and d.raw_file_id and d.raw_file_id not in copied_raw:
            src = source_path(d, vault)
            if src:
                raw_name = filing_scheme.normalise_title(d.file_name or os.path.basename(src), "原件")
                raw_rel = out.unique_rel(names[filing_scheme.RAW_FOLDER], raw_name)
                out.copy_file(raw_rel, src)
                copied_raw[d.raw_file_id] = raw_rel
    index_rel = out.unique_rel(names[filing_scheme.INDEX_FOLDER], "案件索引.md")
    out.write_bytes(index_rel, _index_markdown(plan, placed).encode("utf-8"))
    out.finish()
    answer = out.answer(exported, profile_id=plan["profile_id"], copied_sources=len(copied_raw))
    # A file of the lawyer's kept where a transcript goes is listed under
    # `conflicts`; the status tells only of another naming scheme, which
    # refuses the whole export above. Our own folders (the scheme's names,
    # with or without a manifest) are no other scheme.
    answer["status"] = "ok"
    return answer


def run_export(args):
    case_id = case_id_of(args)
    overrides = read_stdin_json() if args.config_stdin else None
    conn = connect_readonly(args.db)
    try:
        require_case(conn, case_id)
        try:
            answer = export(conn, case_id, args, overrides)
        except OSError as e:
            raise CliError("写入目标文件夹失败: {}".format(display_text(str(e))), 1)
    finally:
        conn.close()
    print_json(answer)
    return 0
