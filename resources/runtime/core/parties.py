"""Party extraction by rules: finds the parties named in a case's admitted
documents ("原告张三，男，…", "被告：北京某某科技有限公司，…",
"上诉人（原审被告）：…", "委托诉讼代理人李四，…") and reconciles them into
entities_persons.

A party is a label at the start of a line or sentence, optionally with a
parenthesis of earlier or counterclaim roles, optionally a colon, then a
name that runs to the next "，", "、", "；", "。", colon, white space,
parenthesis or line end. The name must be a personal name (2 to 4 Chinese
characters) or an organisation name ending in a kind of organisation
(公司, 银行, 委员会, 局, 所, …; at most 40 characters). Runs that start or end
with a verb ("原告诉称", "被告辩称", "原告不服") are not names; a name followed
directly by a verb ("原告张三诉称") keeps the name, and so does a name
followed by what the party does ("由被告李四负担", "被告李四未还"); a
label followed directly by what a party does ("被告到期未还") names no one.
"、" continues the same label with a further name. A witness is also named
inside a sentence, before what the witness says or does ("证人王五陈述…",
"申请证人赵六出庭").

An identity number in a party's own section (from its name to the end of
the sentence, across the blocks of one document: "原告：张三，…，
公民身份号码310115…。") is that party's id_card_or_code, unless a word
naming another person or role, or a parenthesis after another name, stands
between them ("原告张三诉称：被告李四（身份证号码…）" gives no one a number).

Roles are the back end's party roles (plaintiff, defendant, third_party,
agent, legal_rep, guarantor, witness, other). An appeal or application role
goes to appellate_role ("appellant", "appellee", "applicant", "respondent")
and the first-instance role, when the parenthesis tells it, to person_role;
a counterclaim role goes to counterclaim_role. An applicant and a
respondent without such a parenthesis (an arbitration's, an application's)
are the case's own two sides: person_role plaintiff and defendant, the
roles the party cards show as "原告 / 申请人" and "被告 / 被申请人".

Reconciling: one row per name in the case. The lawyer's decisions stand: a
row with role_locked = 1 is never changed, a name whose row is the removal
tombstone (person_role 'excluded') is never added back, and a row the
lawyer added (first_seen_doc_id NULL) is never deleted. An unlocked row gets
the roles the rules now find, and an identity number the rules gave it
(one the texts hold) follows what they now find. An unlocked row made by an extraction is
deleted once its name appears nowhere in the text of any admitted document
(its documents were deleted or excluded); a name that is still in the text
stays, whoever found it, unless the row is a phrase older rules took for a
name (it begins with what a party does) and holds nothing the lawyer wrote.

Adding the parties of newly imported documents (add_document_parties)
reads only those documents and only adds and fills in, under the same
rules for the lawyer's rows; removals wait for the next whole-case
reconcile.
"""

import re
from dataclasses import dataclass

from core.common import compiled
from core.rows import new_id

# The rule version recorded in cases.party_rules_version; the back end runs
# this extraction again for a case whose recorded version is lower.
PARTY_RULES_VERSION = 13

# Label -> (person_role, appellate_role).
LABELS = {
    "原告": ("plaintiff", None),
    "被告": ("defendant", None),
    "第三人": ("third_party", None),
    "原审原告": ("plaintiff", None),
    "原审被告": ("defendant", None),
    "原审第三人": ("third_party", None),
    "一审原告": ("plaintiff", None),
    "一审被告": ("defendant", None),
    "一审第三人": ("third_party", None),
    "上诉人": ("other", "appellant"),
    "被上诉人": ("other", "appellee"),
    "申请人": ("plaintiff", "applicant"),
    "被申请人": ("defendant", "respondent"),
    "再审申请人": ("other", "applicant"),
    "再审被申请人": ("other", "respondent"),
    "委托诉讼代理人": ("agent", None),
    "委托代理人": ("agent", None),
    "诉讼代理人": ("agent", None),
    "法定代表人": ("legal_rep", None),
    "负责人": ("legal_rep", None),
    "保证人": ("guarantor", None),
    "担保人": ("guarantor", None),
    "证人": ("witness", None),
}

# Words inside the parenthesis after a label -> (first-instance role,
# counterclaim role).
PAREN_ROLES = {
    "原审原告": ("plaintiff", None), "一审原告": ("plaintiff", None), "原告": ("plaintiff", None),
    "原审被告": ("defendant", None), "一审被告": ("defendant", None), "被告": ("defendant", None),
    "原审第三人": ("third_party", None), "一审第三人": ("third_party", None), "第三人": ("third_party", None),
    "反诉原告": (None, "counterclaim_plaintiff"), "原审反诉原告": (None, "counterclaim_plaintiff"),
    "反诉被告": (None, "counterclaim_defendant"), "原审反诉被告": (None, "counterclaim_defendant"),
}

# Endings that make a run an organisation name.
ORG_SUFFIXES = (
    "公司", "银行", "分行", "支行", "委员会", "协会", "商会", "基金会", "联合会", "局", "所", "厂",
    "中心", "合作社", "社", "集团", "医院", "学校", "大学", "学院", "研究院", "政府", "法院",
    "检察院", "商店", "商行", "店", "经营部", "门市部", "服务部", "办事处", "工作室", "酒店",
    "宾馆", "超市", "合伙企业", "站", "场",
)
MIN_ORG_CHARS = 4
MAX_NAME_CHARS = 40
MIN_PERSON_CHARS = 2
MAX_PERSON_CHARS = 4

# A run starting with one of these is a sentence, not a name.
NON_NAME_BEGINNINGS = (
    "不服", "诉称", "辩称", "述称", "称", "提出", "认为", "请求", "主张", "答辩", "上诉", "申请",
    "陈述", "同意", "承认", "表示", "确认", "起诉", "诉至", "向本院", "向原", "向被", "对此",
    "当庭", "到庭", "出庭", "未到", "未出", "未", "缺席", "经本院", "提交", "提供", "举证",
    "质证", "均", "共同", "以及", "及", "与", "和", "或", "对", "就", "因", "已", "并", "等",
    "的", "是", "为", "在", "将", "把", "被", "系", "所", "也", "亦", "都", "仍", "还", "又",
    "即", "自", "从", "应", "无", "不", "没有", "本人", "一方", "双方", "方面", "之间", "住所",
    "住", "身份", "公民", "男", "女", "汉族", "该", "其", "证言", "作证", "签字", "签名", "签章",
    "盖章",
)
# Words that follow labels but name nobody.
NOT_NAMES = frozenset((
    "公司", "本院", "法院", "代理", "律师", "员工", "单位", "一审", "二审", "再审", "主体", "职务",
    "住址", "地址", "电话", "本案", "各方", "其他", "方", "一方",
))
# Verbs that may follow a name directly ("原告张三诉称"): cut off.
VERB_ENDINGS = (
    "诉称", "辩称", "述称", "不服", "提出", "认为", "请求", "主张", "答辩", "上诉", "申请", "陈述",
    "同意", "承认", "表示", "确认", "起诉", "称",
)
# Titles after a personal name ("李四律师"): cut off.
TITLE_ENDINGS = ("律师", "先生", "女士", "同志")
# The record a witness's name heads ("证人王某证言：…", "证人赵六笔录"): cut
# off, longest first, so the witness is 王某 and not 王某证言.
RECORD_ENDINGS = ("书面证言", "的证言", "的证词", "的陈述", "证言", "证词", "笔录")
# What a party does, as the words after its name begin it ("李四负担",
# "李四未还", "到期未还"): the name ends before them, and a label they follow
# directly names no one.
# A negation is two characters long here: "未" alone also begins given names
# (欧阳未来, 李未央).
PREDICATE_STARTS = (
    "负担", "承担", "支付", "偿还", "归还", "返还", "给付", "还款", "未还", "未付", "未到", "未按", "未能", "未履行",
    "未偿", "未归", "未返", "未给", "未支", "未出", "未经", "未向", "未予", "未作", "未提", "未签", "未交", "未及",
    "未依", "未在", "未与", "未收", "拒不", "拒绝", "到期", "逾期", "辩称", "诉称", "述称", "证称", "陈述",
    "作证", "出庭", "到庭",
    # Adverbs that open what a party does ("被告多次催要", "被告于是搬离住所"):
    # several begin with a character that is also a surname (多, 曾, 于).
    "多次", "屡次", "多番", "曾经", "一直", "始终", "仍然", "至今", "于是", "随即", "随后", "再次", "经常", "已经",
    "反复", "连带", "全额", "自愿", "分别", "共同",
)
# A run ending in one of these before a predicate is a negated phrase
# ("尚未还款"), not a name.
NEGATION_ENDS = "未尚不没"
# What a witness named inside a sentence says or does ("证人王五陈述").
WITNESS_VERBS = ("陈述", "证称", "作证", "出庭")
# Words between 证人 and such a verb that are no witness's name ("证人同时出庭",
# "经证人当面陈述").
WITNESS_NOT_NAMES = ("同时", "当面", "另外", "随后", "亦", "均", "也", "再次", "出庭", "当庭", "本人", "一并", "分别",
                     "共同", "自愿", "到庭")
# Words that name another person or role: between a name and an identity
# number they give the number to someone else ("原告张三诉称：被告李四（身份证
# 号码…）", "原告张三，…，其委托诉讼代理人李四，身份证号码…").
OTHER_PERSON_WORDS = tuple(LABELS) + (
    "代理人", "配偶", "丈夫", "妻子", "之妻", "之夫", "之子", "之女", "父亲", "母亲", "儿子", "女儿", "出借人", "借款人",
    "债权人", "债务人", "见证人", "经办人", "收款人", "付款人", "法人",
)
# One pattern: the check runs at the end of every block that names a party.
_OTHER_PERSON = compiled("|".join(map(re.escape, OTHER_PERSON_WORDS)))
# Text that no organisation name holds.
ORG_REJECT_PARTS = ("的", "诉", "称", "签订", "支付", "被告", "原告", "上诉", "申请")

_CJK = r"\u3400-\u4dbf\u4e00-\u9fff"
_PERSON = compiled(r"^[%s]{%d,%d}$" % (_CJK, MIN_PERSON_CHARS, MAX_PERSON_CHARS))
_ORG_CHARS = compiled(r"^[%sA-Za-z0-9·（）()\-]+$" % _CJK)

_LABEL_ALT = "|".join(sorted(map(re.escape, LABELS), key=len, reverse=True))
# A label at the start of the text, a line or a sentence.
_LABEL = compiled(
    r"(?<![^\s。；;])(?P<label>%s)(?:[（(](?P<paren>[^（()）\n]{1,30})[）)])?[ \t\u3000]*[：:]?[ \t\u3000]*"
    % _LABEL_ALT
)
# Where a name ends.
_NAME_RUN = compiled(r"[^，,、；;。：:\s（()）]+")
# A parenthesis inside an organisation name ("某某（北京）科技有限公司").
_ORG_PAREN_TAIL = compiled(r"[（(][^（()）\s，,、；;。]{1,10}[）)][^，,、；;。：:\s（()）]*")
# A witness inside a sentence (not a 见证人, who witnessed a signing).
_WITNESS = compiled(r"(?<!见)证人(?P<name>[%s]{%d,%d}?)(?=%s)"
                    % (_CJK, MIN_PERSON_CHARS, MAX_PERSON_CHARS, "|".join(WITNESS_VERBS)))
# An identity number as a party's section gives it: 18 characters (the last
# may be X) or the older 15 digits.
_ID_NUMBER = compiled(r"(?:公民身份号码|身份证号码|身份证号)[：:\s]*(?P<number>\d{17}[\dXx]|\d{15})(?![0-9A-Za-z])")


@dataclass
class Party:
    name: str
    person_role: str
    appellate_role: str = None
    counterclaim_role: str = None
    doc_id: str = None
    id_number: str = None


def _paren_roles(paren):
    first, counter = None, None
    if paren:
        for word in re.split(r"[、,，\s]+", paren):
            roles = PAREN_ROLES.get(word)
            if roles:
                first = first or roles[0]
                counter = counter or roles[1]
    return first, counter


def _is_org(name):
    return (MIN_ORG_CHARS <= len(name) <= MAX_NAME_CHARS and name.endswith(ORG_SUFFIXES)
            and bool(_ORG_CHARS.match(name)) and not any(p in name for p in ORG_REJECT_PARTS))


def is_organisation(name):
    """Whether `name` reads as an organisation name (the seal rules share
    this test)."""
    return _is_org(name)


def clean_name(run):
    """The party name in a run of text after a label, or None."""
    if not run or run in LABELS or run in NOT_NAMES or run.startswith(NON_NAME_BEGINNINGS):
        return None
    # A run that opens with what the party does is no name, though it may
    # end like an organisation ("于是搬离住所" ends in 所).
    if _predicate_at(run) == 0:
        return None
    if _is_org(run):
        return run
    name = _before_predicate(run)
    if name is None:
        return None
    for ending in RECORD_ENDINGS + VERB_ENDINGS + TITLE_ENDINGS:
        if name.endswith(ending) and len(name) > len(ending):
            name = name[:-len(ending)]
            break
    if (_PERSON.match(name) and not name.startswith(NON_NAME_BEGINNINGS) and name not in LABELS
            and name not in NOT_NAMES):
        return name
    return None


def _predicate_at(run):
    """Where what a party does begins in `run` after a name's length (at 0:
    the run is all predicate), or -1."""
    if run.startswith(PREDICATE_STARTS):
        return 0
    for i in range(MIN_PERSON_CHARS, min(MAX_PERSON_CHARS, len(run) - MIN_PERSON_CHARS) + 1):
        if run.startswith(PREDICATE_STARTS, i):
            return i
    return -1


def _before_predicate(run):
    """`run` without what the party does after its name ("李四负担" is
    李四), or None when no name comes before it ("到期未还", "按期未还"
    begin with no surname; "尚未还款" ends in a negation)."""
    at = _predicate_at(run)
    if at < 0:
        return run
    name = run[:at]
    # Imported here: its module compiles some thirty patterns (≈ 40 ms), a
    # cost every extraction child would pay at start for a check most texts
    # never reach.
    from core import redaction
    return name if at and name[-1] not in NEGATION_ENDS and redaction.person_name(name) == name else None


def _names_at(text, pos):
    """(the names following a label that ends at `pos` ("、" continues the
    list), where the last of them ends)."""
    names, last_end = [], pos
    while True:
        m = _NAME_RUN.match(text, pos)
        if not m:
            break
        run, end = m.group(0), m.end()
        tail = _ORG_PAREN_TAIL.match(text, end)
        if tail and _is_org(run + tail.group(0)):
            run, end = run + tail.group(0), tail.end()
        if len(run) > MAX_NAME_CHARS:
            break
        name = clean_name(run)
        if name is None:
            break
        names.append(name)
        last_end = m.start() + len(name) if run.startswith(name) else end
        if end < len(text) and text[end] == "、":
            pos = end + 1
            continue
        break
    return names, last_end


def find_parties(text, doc_id=None):
    """The party mentions in one text, in order."""
    return _find_parties(text, doc_id, None)[0]


def _find_parties(text, doc_id, open_party):
    """(the party mentions in one text, in order; the party whose section is
    still open at its end). `open_party`: the one whose section the previous
    text of the document left open, to take an identity number the text
    begins with."""
    found, labels = [], []
    for m in _LABEL.finditer(text):
        person_role, appellate = LABELS[m.group("label")]
        first, counter = _paren_roles(m.group("paren"))
        # The parenthesis tells the role below ("申请人（一审被告）").
        if first and (person_role == "other" or appellate):
            person_role = first
        names, name_end = _names_at(text, m.end())
        named = [Party(name, person_role, appellate, counter, doc_id) for name in names]
        labels.append((m.start(), name_end, named[-1] if named else None))
        found.extend((m.start(), p) for p in named)
    # Most texts name no witness and no identity number: no scan for them.
    if "证人" in text:
        starts = {at for at, _p in found}
        found.extend((m.start(), Party(m.group("name"), "witness", doc_id=doc_id)) for m in _WITNESS.finditer(text)
                     if m.start() not in starts and _is_witness_name(m.group("name")))
        found.sort(key=lambda f: f[0])
    if "身份" in text:
        for m in _ID_NUMBER.finditer(text):
            owner = _section_owner(text, m.start(), labels, open_party)
            if owner is not None and owner.id_number is None:
                owner.id_number = m.group("number").upper()
    return [p for _at, p in found], _section_owner(text, len(text), labels, open_party)


def _is_witness_name(name):
    from core import redaction  # see _before_predicate
    return (clean_name(name) == name and not name.startswith(WITNESS_NOT_NAMES)
            and redaction.person_name(name) == name)


def _section_owner(text, pos, labels, open_party):
    """The party whose own section `pos` is in: the last label before it
    that named one, with no sentence end, no word naming another person and
    no parenthesis opened after something else between its name and `pos`;
    before any label, the section the previous text left open."""
    start, owner = 0, open_party
    for label_start, name_end, named in labels:
        if label_start >= pos:
            break
        start, owner = name_end, named
    return None if owner is None or _another_between(text[start:pos]) else owner


def _another_between(between):
    """Whether the text between a name and an identity number ends the
    sentence, names another person or role, or opens a parenthesis after
    something other than the name."""
    paren = max(between.rfind("（"), between.rfind("("))
    return ("。" in between or _OTHER_PERSON.search(between) is not None
            or (paren > 0 and max(between.rfind("）"), between.rfind(")")) < paren))


def _text_gives_number(text, name, number):
    """Whether `text` gives `number` right after `name`, with no one else
    between them ("张三身份证号码…")."""
    for m in _ID_NUMBER.finditer(text):
        if m.group("number").upper() == number:
            at = text.rfind(name, 0, m.start())
            if at >= 0 and not _another_between(text[at + len(name):m.start()]):
                return True
    return False


def merge_parties(mentions):
    """One party per name, in order of first mention: the first document,
    the first specific role (a later mention fills what an earlier one could
    not tell)."""
    merged = {}
    for p in mentions:
        have = merged.get(p.name)
        if have is None:
            merged[p.name] = Party(p.name, p.person_role, p.appellate_role, p.counterclaim_role, p.doc_id,
                                   p.id_number)
            continue
        if have.person_role == "other" and p.person_role != "other":
            have.person_role = p.person_role
        have.appellate_role = have.appellate_role or p.appellate_role
        have.counterclaim_role = have.counterclaim_role or p.counterclaim_role
        have.id_number = have.id_number or p.id_number
    return list(merged.values())


# The text blocks of the case's documents that are not excluded from the
# parties, in document and reading order (documents of one second in the
# order they were written: a party's first document must not depend on
# random ids).
_ADMITTED_BLOCKS = (
    "SELECT b.doc_id, b.content_text FROM blocks b "
    "JOIN documents d ON d.id = b.doc_id "
    "LEFT JOIN pages p ON p.id = b.page_id "
    "WHERE b.case_id = ?1 AND d.case_id = ?1 "
    "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' "
    "ORDER BY d.created_at, d.rowid, p.seq_page_num, b.block_index, b.rowid"
)


# The same for one document.
_ADMITTED_DOCUMENT_BLOCKS = (
    "SELECT b.doc_id, b.content_text FROM blocks b "
    "JOIN documents d ON d.id = b.doc_id "
    "LEFT JOIN pages p ON p.id = b.page_id "
    "WHERE b.doc_id = ?2 AND b.case_id = ?1 AND d.case_id = ?1 "
    "AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded' "
    "ORDER BY p.seq_page_num, b.block_index, b.rowid"
)


def admitted_texts(conn, case_id):
    """(doc_id, text) of every admitted block."""
    return [(doc_id, text) for doc_id, text in conn.execute(_ADMITTED_BLOCKS, (case_id,))
            if isinstance(text, str) and text]


def admitted_document_texts(conn, case_id, doc_ids):
    """(doc_id, text) of the admitted blocks of the given documents, in the
    order given."""
    out = []
    for doc_id in doc_ids:
        out.extend((d, text) for d, text in conn.execute(_ADMITTED_DOCUMENT_BLOCKS, (case_id, doc_id))
                   if isinstance(text, str) and text)
    return out


def find_case_parties(texts):
    return merge_parties(party_mentions(texts))


def party_mentions(texts):
    """The party mentions of `texts` ((doc_id, text) in reading order), in
    order. A party's section never runs on into another document, so the
    mentions of several runs of whole documents, joined in document order,
    are those of one run over them all."""
    mentions = []
    open_doc, open_party = None, None
    for doc_id, text in texts:
        found, open_party = _find_parties(text, doc_id, open_party if doc_id == open_doc else None)
        mentions.extend(found)
        open_doc = doc_id
    return mentions


def new_person_id():
    return new_id("per_")


def _person_rows(conn, case_id):
    """The case's persons by trimmed name."""
    rows = conn.execute(
        "SELECT id, name, person_role, COALESCE(role_locked, 0), first_seen_doc_id, "
        "COALESCE(is_our_client, 0), appellate_role, counterclaim_role, id_card_or_code, contact_info "
        "FROM entities_persons WHERE case_id = ? ORDER BY created_at, rowid",
        (case_id,),
    ).fetchall()
    by_name = {}
    for row in rows:
        name = row[1].strip() if isinstance(row[1], str) else ""
        by_name.setdefault(name, []).append(row)
    return by_name


def _insert_party(conn, case_id, party):
    conn.execute(
        "INSERT INTO entities_persons (id, case_id, name, person_role, first_seen_doc_id, "
        "is_our_client, role_locked, appellate_role, counterclaim_role, id_card_or_code) "
        "VALUES (?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
        (new_person_id(), case_id, party.name, party.person_role, party.doc_id,
         party.appellate_role, party.counterclaim_role, party.id_number),
    )


def add_document_parties(conn, case_id, doc_ids, texts=None, mentions=None):
    """Adds the parties of the given documents (newly imported ones, read
    after every document the case had) to the case's persons, inside the
    caller's transaction; returns the counts. Reads only those documents,
    so its cost does not grow with the case. The rule of merge_parties
    holds across the case: a new name is added, and an unlocked row only
    gets what its earlier documents could not tell (a specific role for
    "other", a missing appellate or counterclaim role). Locked rows and
    removal tombstones are left alone, and nothing is removed: a name
    leaves only through a whole-case reconcile. `texts`: the (doc_id, text)
    admitted_document_texts gives, when the caller has read them already;
    `mentions`: their party_mentions, when the caller has found them."""
    if mentions is None:
        mentions = party_mentions(admitted_document_texts(conn, case_id, doc_ids) if texts is None else texts)
    parties = merge_parties(mentions)
    if not parties:
        return {"persons_added": 0, "persons_updated": 0, "persons_removed": 0}
    by_name = _person_rows(conn, case_id)
    outcomes = [_merge_party(conn, case_id, party, by_name, fill_only=True) for party in parties]
    return {"persons_added": outcomes.count("added"), "persons_updated": outcomes.count("updated"),
            "persons_removed": 0}


def _merge_party(conn, case_id, party, by_name, fill_only, text_numbers=frozenset(), text=""):
    """Adds the party, or brings its row up to what the rules say, unless the
    row is the lawyer's tombstone or locked role; returns "added",
    "updated" or None. With `fill_only` a row changes only where it could
    not tell: a vague role, a missing appellate or counterclaim role.
    `text_numbers`: the identity numbers `text` (the case's texts) gives; a
    stored number among them that the rules no longer find for the party
    gives way to the one they find, or goes when the text gives it to no
    one right after the party's name."""
    existing = by_name.get(party.name)
    if not existing:
        _insert_party(conn, case_id, party)
        return "added"
    if any(r[2] == "excluded" or r[3] == 1 for r in existing):
        return None
    row = existing[0]
    current = (row[2], row[6], row[7])
    if fill_only:
        role = party.person_role if row[2] in (None, "", "other") and party.person_role != "other" else row[2]
        wanted = (role, row[6] or party.appellate_role, row[7] or party.counterclaim_role)
    else:
        wanted = (party.person_role, party.appellate_role, party.counterclaim_role)
    # An identity number fills an empty one; a number already there stays,
    # unless the rules put it there and now find another or none.
    stored = (row[8] or "").strip()
    number = row[8]
    if not stored:
        number = party.id_number or row[8]
    elif stored.upper() in text_numbers and stored.upper() != party.id_number:
        number = party.id_number or (row[8] if _text_gives_number(text, party.name, stored.upper()) else None)
    if wanted == current and number == row[8]:
        return None
    conn.execute(
        "UPDATE entities_persons SET person_role = ?, appellate_role = ?, counterclaim_role = ?, "
        "id_card_or_code = ? WHERE id = ? AND case_id = ? AND COALESCE(role_locked, 0) = 0",
        (*wanted, number, row[0], case_id),
    )
    return "updated"


def reconcile_parties(conn, case_id):
    """Brings the case's persons in line with the parties the rules find,
    inside the caller's transaction; returns the counts."""
    texts = admitted_texts(conn, case_id)
    parties = find_case_parties(texts)
    by_name = _person_rows(conn, case_id)

    all_text = "\n".join(text for _doc, text in texts)
    text_numbers = {m.group("number").upper() for m in _ID_NUMBER.finditer(all_text)} if "身份" in all_text else set()
    outcomes = [_merge_party(conn, case_id, party, by_name, fill_only=False, text_numbers=text_numbers, text=all_text)
                for party in parties]
    added, updated, removed = outcomes.count("added"), outcomes.count("updated"), 0
    found_names = {party.name for party in parties}

    for name, named_rows in by_name.items():
        # A phrase older rules took for a name ("到期未还": it begins with
        # what a party does, or is nothing else) goes though its text stays.
        # Opening with one, it is a phrase though it ends like an
        # organisation, as the name rules read it.
        is_phrase = _predicate_at(name) == 0 or (not _is_org(name) and _before_predicate(name) is None)
        if name in found_names or (name and name in all_text and not is_phrase):
            continue
        for row in named_rows:
            person_id, role, locked, first_doc, client = row[0], row[2], row[3], row[4], row[5]
            if locked == 1 or role == "excluded" or first_doc is None or client == 1:
                continue
            # What the lawyer wrote in it makes it a person, whatever its name reads as.
            if is_phrase and name in all_text and (row[9] or "").strip():
                continue
            conn.execute("DELETE FROM entities_persons WHERE id = ? AND case_id = ?", (person_id, case_id))
            removed += 1

    conn.execute("UPDATE cases SET party_rules_version = ? WHERE id = ?", (PARTY_RULES_VERSION, case_id))
    return {"persons_added": added, "persons_updated": updated, "persons_removed": removed}
