"""The numbered folder scheme of a dossier, one table for everything that
files, exports or audits one: the filing proposal, the folder exports and
the folder audit read it here, so an exported dossier audits as complete.

A template is a list of top folders "00".."13" plus the work folder "97"
with its own subfolders. A folder counts by its number ("05_" matches
"05_证据材料" whatever follows), so a lawyer's renamed folder still counts.
The export manifest of a folder export names its template, so the audit
checks a dossier against the template it was exported with.
"""

import json
import os
import re

# The file every folder export leaves in its target, listing what it wrote.
MANIFEST_NAME = ".kestrelmound-manifest.json"

DEFAULT_TEMPLATE = "civil"

# Folder 01 keeps the originals under their own names; the others hold the
# transcripts under normalised titles.
RAW_FOLDER = "01"
INDEX_FOLDER = "00"
OTHER_FOLDER = "13"

WORK_FOLDER = "97"
WORK_TITLE = ("工作底稿", "Working papers", "作業資料")
WORK_SUBDIRS = (("01", "检索资料", "Research", "調査資料"), ("02", "文书草稿", "Drafts", "書面草案"),
                ("03", "体检报告", "Audit reports", "点検レポート"))
REPORT_SUBDIR = "03"

# Folders shared by every litigation template; a template overrides some.
_LITIGATION = {
    "00": ("案件总览", "Overview", "案件概要"),
    "01": ("原始卷宗", "Original files", "原資料"),
    "02": ("委托手续", "Engagement", "委任関係書類"),
    "03": ("起诉材料", "Claims", "訴え提起資料"),
    "04": ("答辩材料", "Defence", "答弁資料"),
    "05": ("我方证据", "Our evidence", "当方証拠"),
    "06": ("对方证据", "Opposing evidence", "相手方証拠"),
    "07": ("程序文书", "Procedural documents", "手続書類"),
    "08": ("庭审材料", "Hearing", "期日・審理資料"),
    "09": ("代理意见", "Submissions", "準備書面・意見書"),
    "10": ("裁判文书", "Judgments", "判決・決定"),
    "11": ("执行材料", "Enforcement", "強制執行資料"),
    "12": ("往来函件", "Correspondence", "往復書簡"),
    "13": ("其他材料", "Other", "その他資料"),
}

_OVERRIDES = {
    "civil": {},
    "arbitration": {"03": ("仲裁申请", "Request for arbitration", "仲裁申立書"), "04": ("仲裁答辩", "Answer", "仲裁答弁書"),
                    "07": ("仲裁程序文书", "Procedural orders", "仲裁手続書類"), "10": ("仲裁裁决", "Awards", "仲裁判断")},
    "labor_arbitration": {"03": ("劳动仲裁申请", "Labour claim", "労働仲裁申立書"), "04": ("用人单位答辩", "Employer's answer", "使用者側答弁書"),
                          "07": ("仲裁程序文书", "Procedural orders", "仲裁手続書類"), "10": ("仲裁裁决", "Awards", "仲裁判断")},
    "criminal": {"03": ("起诉意见与起诉书", "Indictment", "起訴意見書・起訴状"), "04": ("辩护材料", "Defence", "弁護資料"),
                 "05": ("辩方证据", "Defence evidence", "弁護側証拠"), "06": ("控方证据", "Prosecution evidence", "検察側証拠"),
                 "09": ("辩护意见", "Defence submissions", "弁論要旨"), "11": ("羁押与强制措施", "Custody", "勾留・強制措置")},
    "administrative": {"03": ("行政起诉状", "Complaint", "行政訴訟訴状"), "04": ("行政机关答辩", "Agency's answer", "行政庁答弁書"),
                       "06": ("行政行为证据", "Record of the act", "行政行為の証拠")},
    "nonlit_general": {"03": ("事实材料", "Facts", "事実関係資料"), "04": ("合同文本", "Contracts", "契約書類"),
                       "05": ("尽职调查", "Due diligence", "デューデリジェンス"), "06": ("相对方材料", "Counterparty papers", "相手方資料"),
                       "07": ("审批与登记", "Approvals", "許認可・登記"), "08": ("会议与谈判", "Meetings", "会議・交渉"),
                       "09": ("法律意见", "Legal opinions", "法律意見書"), "10": ("交付成果", "Deliverables", "成果物"),
                       "11": ("履行跟踪", "Performance", "履行管理")},
}

TEMPLATES = {
    "civil": ("民事诉讼标准卷宗", "Civil litigation dossier", "litigation"),
    "arbitration": ("商事仲裁卷宗", "Arbitration dossier", "litigation"),
    "labor_arbitration": ("劳动仲裁卷宗", "Labour arbitration dossier", "litigation"),
    "criminal": ("刑事辩护卷宗", "Criminal defence dossier", "litigation"),
    "administrative": ("行政诉讼卷宗", "Administrative litigation dossier", "litigation"),
    "nonlit_general": ("非诉项目卷宗", "Non-litigation matter file", "nonlit"),
}

# Document type -> folder number. Types the table does not know go to 13.
_TYPE_FOLDERS = {
    "power_of_attorney": "02", "engagement": "02", "authorization": "02", "retainer": "02",
    "complaint": "03", "claim": "03", "indictment": "03", "arbitration_request": "03", "appeal": "03",
    "defense": "04", "answer": "04", "counterclaim": "04",
    "evidence": "05", "evidence_list": "05", "contract": "05", "agreement": "05", "invoice": "05",
    "receipt": "05", "bank_statement": "05", "chat_record": "05", "photo": "05",
    "opposing_evidence": "06",
    "notice": "07", "summons": "07", "court_notice": "07", "ruling": "07", "acceptance_notice": "07",
    "hearing_record": "08", "transcript": "08", "cross_examination": "08",
    "opinion": "09", "representation": "09", "brief": "09",
    "judgment": "10", "award": "10", "mediation": "10", "verdict": "10",
    "enforcement": "11",
    "letter": "12", "email": "12", "lawyer_letter": "12",
}
_NONLIT_TYPE_FOLDERS = {"contract": "04", "agreement": "04", "opinion": "09", "letter": "12", "email": "12",
                        "power_of_attorney": "02", "engagement": "02"}

# Title words that choose a folder when the type is unknown, first match wins.
_TITLE_FOLDERS = (
    (re.compile(r"委托书|授权委托|委托代理合同|律师事务所函|所函"), "02"),
    (re.compile(r"起诉状|上诉状|仲裁申请书|起诉书|申请书"), "03"),
    (re.compile(r"答辩状|答辩书|反诉状"), "04"),
    (re.compile(r"判决书|裁决书|调解书"), "10"),
    (re.compile(r"裁定书|传票|通知书|受理|举证通知"), "07"),
    (re.compile(r"庭审笔录|开庭笔录|质证"), "08"),
    (re.compile(r"代理词|代理意见|辩护词|法律意见"), "09"),
    (re.compile(r"执行"), "11"),
    (re.compile(r"证据|合同|协议|发票|收据|流水|聊天记录|照片"), "05"),
    (re.compile(r"律师函|函件|邮件"), "12"),
)

_NUMBERED = re.compile(r"^(\d{2})_(.+)$")


def template_id(profile):
    """The template of a profile text: a known id, else the default."""
    p = (profile or "").strip().lower()
    return p if p in TEMPLATES else DEFAULT_TEMPLATE


def is_english(lang):
    return (lang or "").strip().lower().startswith("en")


def lang_id(lang):
    """The language of the folder names: "en", "ja" or "zh" (the default);
    the export manifest records it so the audit checks the same names."""
    text = (lang or "").strip().lower()
    return "en" if text.startswith("en") else "ja" if text.startswith("ja") else "zh"


# Column of a language in the name tables: (中文, English, 日本語).
_NAME_COLUMN = {"zh": 0, "en": 1, "ja": 2}


def folders(profile, lang="zh"):
    """[(number, name)] of the template's top folders in order, the work
    folder last; a name is "NN_title"."""
    tid = template_id(profile)
    table = dict(_LITIGATION)
    table.update(_OVERRIDES[tid])
    i = _NAME_COLUMN[lang_id(lang)]
    out = [(n, "{}_{}".format(n, table[n][i])) for n in sorted(table)]
    out.append((WORK_FOLDER, "{}_{}".format(WORK_FOLDER, WORK_TITLE[i])))
    return out


def work_subdirs(lang="zh"):
    """[(number, name)] of the work folder's subfolders."""
    i = _NAME_COLUMN[lang_id(lang)] + 1
    return [(row[0], "{}_{}".format(row[0], row[i])) for row in WORK_SUBDIRS]


def profile_list():
    """[{id, name, group}] of the templates, as the filing view lists them."""
    return [{"id": tid, "name": names[0], "group": names[2]} for tid, names in TEMPLATES.items()]


def profile_name(profile, lang="zh"):
    names = TEMPLATES[template_id(profile)]
    return names[1] if is_english(lang) else names[0]


def folder_for(doc_type, title, profile):
    """The folder number a document goes to by its type, else by the words
    of its title, else 13."""
    tid = template_id(profile)
    t = (doc_type or "").strip().lower()
    if TEMPLATES[tid][2] == "nonlit" and t in _NONLIT_TYPE_FOLDERS:
        return _NONLIT_TYPE_FOLDERS[t]
    if t in _TYPE_FOLDERS:
        return _TYPE_FOLDERS[t]
    for pattern, number in _TITLE_FOLDERS:
        if pattern.search(title or ""):
            return number
    return OTHER_FOLDER


def numbered(names):
    """{number: [names]} of the numbered folder names among `names`."""
    out = {}
    for name in names:
        m = _NUMBERED.match(name)
        if m:
            out.setdefault(m.group(1), []).append(name)
    return out


def foreign_numbered(names, profile, lang="zh"):
    """The numbered folder names among `names` that give a number of the
    template's another title: folders of another naming scheme, sorted. A
    folder named as the template names it never counts, whoever made it."""
    ours = dict(folders(profile, lang))
    return sorted(name for number, found in numbered(names).items() if number in ours
                  for name in found if name != ours[number])


def scheme_paths(profile, lang="zh"):
    """The relative folder paths a complete dossier of the template holds."""
    out = [name for _n, name in folders(profile, lang)]
    work = dict(folders(profile, lang))[WORK_FOLDER]
    out += [work + "/" + sub for _n, sub in work_subdirs(lang)]
    return out


_BAD_NAME_CHARS = re.compile(r'[\\/:*?"<>|\x00-\x1f\x7f]')
MAX_TITLE_CHARS = 80


def normalise_title(title, fallback="未命名文书"):
    """A title as a file name: characters a file system or the audit refuse
    replaced by "_", white space folded, cut to MAX_TITLE_CHARS, never empty
    and never only dots."""
    t = _BAD_NAME_CHARS.sub("_", title or "")
    t = " ".join(t.split())
    t = t[:MAX_TITLE_CHARS].strip(" .")
    return t or fallback


def read_manifest(folder):
    """The manifest object of a folder ({} when missing or unreadable)."""
    try:
        with open(os.path.join(folder, MANIFEST_NAME), "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError, UnicodeDecodeError):
        return {}
    return doc if isinstance(doc, dict) else {}
