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
WORK_TITLE = ("工作底稿", "Working papers")
WORK_SUBDIRS = (("01", "检索资料", "Research"), ("02", "文书草稿", "Drafts"), ("03", "体检报告", "Audit reports"))
REPORT_SUBDIR = "03"

# Folders shared by every litigation template; a template overrides some.
_LITIGATION = {
    "00": ("案件总览", "Overview"),
    "01": ("原始卷宗", "Original files"),
    "02": ("委托手续", "Engagement"),
    "03": ("起诉材料", "Claims"),
    "04": ("答辩材料", "Defence"),
    "05": ("我方证据", "Our evidence"),
    "06": ("对方证据", "Opposing evidence"),
    "07": ("程序文书", "Procedural documents"),
    "08": ("庭审材料", "Hearing"),
    "09": ("代理意见", "Submissions"),
    "10": ("裁判文书", "Judgments"),
    "11": ("执行材料", "Enforcement"),
    "12": ("往来函件", "Correspondence"),
    "13": ("其他材料", "Other"),
}

_OVERRIDES = {
    "civil": {},
    "arbitration": {"03": ("仲裁申请", "Request for arbitration"), "04": ("仲裁答辩", "Answer"),
                    "07": ("仲裁程序文书", "Procedural orders"), "10": ("仲裁裁决", "Awards")},
    "labor_arbitration": {"03": ("劳动仲裁申请", "Labour claim"), "04": ("用人单位答辩", "Employer's answer"),
                          "07": ("仲裁程序文书", "Procedural orders"), "10": ("仲裁裁决", "Awards")},
    "criminal": {"03": ("起诉意见与起诉书", "Indictment"), "04": ("辩护材料", "Defence"),
                 "05": ("辩方证据", "Defence evidence"), "06": ("控方证据", "Prosecution evidence"),
                 "09": ("辩护意见", "Defence submissions"), "11": ("羁押与强制措施", "Custody")},
    "administrative": {"03": ("行政起诉状", "Complaint"), "04": ("行政机关答辩", "Agency's answer"),
                       "06": ("行政行为证据", "Record of the act")},
    "nonlit_general": {"03": ("事实材料", "Facts"), "04": ("合同文本", "Contracts"),
                       "05": ("尽职调查", "Due diligence"), "06": ("相对方材料", "Counterparty papers"),
                       "07": ("审批与登记", "Approvals"), "08": ("会议与谈判", "Meetings"),
                       "09": ("法律意见", "Legal opinions"), "10": ("交付成果", "Deliverables"),
                       "11": ("履行跟踪", "Performance")},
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


def folders(profile, lang="zh"):
    """[(number, name)] of the template's top folders in order, the work
    folder last; a name is "NN_title"."""
    tid = template_id(profile)
    table = dict(_LITIGATION)
    table.update(_OVERRIDES[tid])
    i = 1 if is_english(lang) else 0
    out = [(n, "{}_{}".format(n, table[n][i])) for n in sorted(table)]
    out.append((WORK_FOLDER, "{}_{}".format(WORK_FOLDER, WORK_TITLE[i])))
    return out


def work_subdirs(lang="zh"):
    """[(number, name)] of the work folder's subfolders."""
    i = 2 if is_english(lang) else 1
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
