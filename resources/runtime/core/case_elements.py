"""The elements of a case profile read by rules from the case's pages: the
bench (presiding judge, judges, clerk), the agents' firms, the court,
parties' addresses and places of events, the trial system with its chain of
instances, the cause of action and the key elements of the practice area
(a loan's principal, rate, term and dates; a sale's goods, price, delivery
and defects; an employment's hiring, wage and end), each with the page it
came from and, where a document tells it, whether a court found it, a
contract agreed it or a party claimed it. Pure functions over
`case_text.Page`s and stored figures; core.case_profile puts them together.

The rules read the forms courts and pleadings use ("审判长　陈明",
"委托诉讼代理人：王律，北京明理律师事务所律师", "住北京市朝阳区建国路88号",
"（2024）京0105民初1234号"); what they cannot place is left out rather than
guessed.
"""

import re

from core import fact_rules, parties

_CJK = "\u3400-\u4dbf\u4e00-\u9fff"

# -- The bench --------------------------------------------------------------------

# Roles of a signature block or a court notice, as written (spaces between
# the characters are taken out first).
BENCH_ROLES = ("首席仲裁员", "代理审判员", "人民陪审员", "审判长", "审判员", "陪审员", "法官助理", "书记员", "执行员",
               "仲裁员", "承办法官", "承办人")
# A two-character name is often padded to the width of three ("李　娜");
# the padded form is read as the name without its space.
_BENCH = re.compile(r"(?:^|(?<=[\s：:]))(?P<role>%s)[\s\u3000：:]*(?P<name>[%s·]{2,4}|[%s][ \u3000][%s])"
                    r"(?=$|[\s\u3000]|%s|[〇○一二三四五六七八九二]{4}年|\d{4}年)"
                    % ("|".join(BENCH_ROLES), _CJK, _CJK, _CJK, "|".join(BENCH_ROLES)), re.MULTILINE)
# Documents whose bench lines are speeches, not signatures.
NO_BENCH_TYPES = ("transcript", "chat_record", "financial_flow")
# A role letter-spaced to the width of the longest ("审 判 长", "仲 裁 员",
# "人 民 陪 审 员"), longest first.
_SPACED_ROLE = re.compile("|".join("[ \u3000]*".join(role) for role in sorted(BENCH_ROLES, key=len, reverse=True)))


def _unspace_roles(text):
    return _SPACED_ROLE.sub(lambda m: re.sub(r"[ \u3000]", "", m.group(0)), text)


def bench(pages):
    """[{role, name, doc_id, seq_page_num}] from signature blocks and court
    notices, each role and name once, in reading order."""
    out, seen = [], set()
    for page in pages:
        if page.doc_type in NO_BENCH_TYPES:
            continue
        text = _unspace_roles(page.text)
        for m in _BENCH.finditer(text):
            name = re.sub(r"[ \u3000]", "", m.group("name"))
            if name in parties.NOT_NAMES or name.startswith(parties.NON_NAME_BEGINNINGS) \
                    or any(ch in name for ch in "年月日"):
                continue
            key = (m.group("role"), name)
            if key not in seen:
                seen.add(key)
                out.append({"role": m.group("role"), "name": name, "doc_id": page.doc_id,
                            "seq_page_num": page.page_no})
    return out


# -- Agents and their firms -----------------------------------------------------------

_AGENT = re.compile(r"(?:委托诉讼代理人|委托代理人|诉讼代理人|辩护人|代理人)[：:]?\s*(?P<name>[^，,、；;。：:\s（()）]{2,10})[，,]\s*"
                    r"(?P<firm>[^，,。；;\s]{2,40}?(?:律师事务所|法律服务所|法律援助中心)(?:[^，,。；;\s律]{1,12}分所)?)")


def agent_firms(pages):
    """{agent name: firm} from the party sections of pleadings and judgments."""
    out = {}
    for page in pages:
        for m in _AGENT.finditer(page.normalised):
            name = parties.clean_name(m.group("name"))
            if name and name not in out:
                out[name] = m.group("firm")
    return out


# -- Places ------------------------------------------------------------------------------

_COURT = re.compile(r"(?P<court>(?:最高人民法院|[%s]{2,30}?(?:人民法院|仲裁委员会|人民检察院|公安局|劳动人事争议仲裁委员会)))"
                    % _CJK)
_COURT_LINE = re.compile(r"^\s*(?:此致\s*)?(?P<court>(?:最高人民法院|[%s]{2,30}?(?:人民法院|仲裁委员会)))\s*$" % _CJK,
                         re.MULTILINE)
_PLACE_WORDS = ("省", "市", "区", "县", "镇", "乡", "村", "路", "街", "号", "道", "巷", "弄", "大厦", "小区")
_ADDRESS = re.compile(r"(?:(?<=[，,；;\s])|^)(?:住所地|住址|住所|现住|户籍地|经常居住地|家住|住)[：:]?\s*(?P<place>[^，,。；;\n]{4,60})",
                      re.MULTILINE)
_EVENT_PLACE = (
    re.compile(r"(?:合同签订地|签订地点|签订地|履行地|交货地点|交付地点|事故发生地|发生地点)[：:为是]?\s*(?P<place>[^，,。；;\n]{2,40})"),
    re.compile(r"在(?P<place>[%s]{2,20}?(?:省|市|区|县|镇|酒店|宾馆|办公室|会议室|茶楼|家中))(?:签订|签署|交付|交款|见面|发生|达成)"
               % _CJK),
)


# A line this long that ends inside a sentence was wrapped by the layout.
WRAPPED_LINE_CHARS = 30
_LINE_END = "。！？；：:;!?）)】"


def unwrap(text):
    """`text` with the line breaks of wrapped lines taken out, so an
    address cut at the end of a line ("世纪大道100" / "号") reads whole."""
    lines = text.split("\n")
    out = [lines[0]]
    for line in lines[1:]:
        prev = out[-1]
        if len(prev) >= WRAPPED_LINE_CHARS and prev[-1] not in _LINE_END and line[:1] and not line[:1].isspace():
            out[-1] = prev + line
        else:
            out.append(line)
    return "\n".join(out)


def _is_place(text):
    return any(w in text for w in _PLACE_WORDS)


def courts_of(page):
    """The courts a page names on a line of their own (a judgment's head, a
    complaint's addressee), in order."""
    return [m.group("court") for m in _COURT_LINE.finditer(page.text)]


def places(pages):
    """[{category, location, context, doc_id, doc_title, seq_page_num}]: the
    courts, the parties' addresses and the places of events, each once."""
    out, seen = [], set()

    def add(category, location, context, page):
        location = location.strip()
        key = (category, location)
        if location and key not in seen:
            seen.add(key)
            out.append({"category": category, "location": location, "context": context, "doc_id": page.doc_id,
                        "doc_title": page.doc_title, "seq_page_num": page.page_no})

    for page in pages:
        text = unwrap(page.normalised)
        for court in courts_of(page):
            add("court", court, "受理法院" if page.doc_type in ("judgment", "court_notice") else "文书所致法院", page)
        for line in text.split("\n"):
            if "住" not in line and "地" not in line and "在" not in line:
                continue  # every address and event-place form holds one of them
            for sentence in re.split(r"(?<=[。；;])", line):
                named = None
                for m in _ADDRESS.finditer(sentence):
                    place = m.group("place")
                    if not _is_place(place):
                        continue
                    named = parties.find_parties(sentence) if named is None else named
                    who = named[0] if named else None
                    context = "{}{}".format(_label_of(sentence, who), who.name) if who else ""
                    add("address", place, context, page)
                for pattern in _EVENT_PLACE:
                    for m in pattern.finditer(sentence):
                        if _is_place(m.group("place")):
                            add("event_place", m.group("place"), fact_rules.clip(sentence.strip(), 60), page)
    return out


def _label_of(sentence, party):
    for label in sorted(parties.LABELS, key=len, reverse=True):
        if sentence.lstrip().startswith(label):
            return label
    return ""


# -- Trial system -----------------------------------------------------------------------

_CASE_NUMBER = re.compile(r"[（(〔\[]\s*(?P<year>(?:19|20)\d{2})\s*[）)〕\]]\s*(?P<court>最高法|[%s]\d{0,4})?\s*"
                          r"(?P<code>[%s]{1,4}?)\s*(?P<seq>\d{1,6})\s*号" % (_CJK, _CJK))
# Codes of a labour arbitration committee, which write them before the year
# ("浦劳人仲（2024）办字第1234号", "京朝劳人仲字〔2026〕第12345号").
LABOR_ARBITRATION_CODES = ("劳人仲", "劳仲", "劳争仲", "人仲")
# The place before the code opens a run of characters, or follows a word
# that leads a number in a sentence ("案号京朝劳人仲…", "作出浦劳人仲…").
NUMBER_LEAD_WORDS = ("案号", "编号", "作出", "不服", "依据", "根据", "经")
_PREFIXED_CASE_NUMBER = re.compile(r"(?:%s|(?<![%s]))(?P<place>[%s]{0,3}?)(?P<code>%s)字?\s*[（(〔\[]\s*"
                                   r"(?P<year>(?:19|20)\d{2})\s*[）)〕\]]\s*(?:[%s]{1,3}?字)?\s*第?\s*(?P<seq>\d{1,6})\s*号"
                                   % ("|".join("(?<=%s)" % w for w in NUMBER_LEAD_WORDS), _CJK, _CJK,
                                      "|".join(LABOR_ARBITRATION_CODES), _CJK))
# Procedure codes -> stage, tried in order (the retrial codes before the
# others they contain).
STAGE_CODES = (
    (LABOR_ARBITRATION_CODES, "labor_arbitration"),
    (("民申", "行申", "刑申", "民再", "行再", "刑再", "民抗", "刑抗"), "retrial"),
    (("刑核",), "death_penalty_review"),
    (("民终", "行终", "刑终", "知民终", "知行终"), "second_instance"),
    (("执异", "执复", "执保", "财保", "行保", "执恢", "执"), "preservation_enforcement"),
    (("仲", "仲案"), "arbitration"),
    (("行复", "复议"), "admin_review"),
    (("民初", "行初", "刑初", "知民初", "民特", "民催"), "first_instance"),
)
STAGE_LABELS = {
    "first_instance": "一审", "second_instance": "二审", "third_instance": "三审 / 终审",
    "death_penalty_review": "死刑复核", "retrial": "再审 / 申诉", "preservation_enforcement": "执行 / 保全",
    "labor_arbitration": "劳动仲裁", "arbitration": "商事仲裁", "admin_review": "行政复议",
}
# The order of a case's instances.
STAGE_ORDER = ("labor_arbitration", "arbitration", "admin_review", "first_instance", "second_instance",
               "death_penalty_review", "retrial", "preservation_enforcement")
# Titles of documents that tell a stage without a case number.
STAGE_TITLES = (("再审申请书", "retrial"), ("申诉状", "retrial"), ("上诉状", "second_instance"),
                ("二审", "second_instance"), ("执行申请书", "preservation_enforcement"),
                ("仲裁申请书", "arbitration"))
# What the court reviews at a stage.
REVIEW_SCOPES = {
    "second_instance": "二审围绕上诉请求的有关事实和适用法律进行审查；上诉请求以外的部分原则上不予审查。",
    "retrial": "再审审查原生效裁判是否存在法定再审事由，审理范围以再审请求为限。",
    "death_penalty_review": "死刑复核审查原判认定事实、适用法律与量刑是否正确，诉讼程序是否合法。",
    "preservation_enforcement": "执行程序以生效法律文书确定的给付内容为限，不再审理实体争议。",
}
# The trial systems, by the first character of the procedure code.
SYSTEMS = {
    "民": ("民事诉讼 · 两审终审", "Civil Litigation · Two-Tier Final", "民事訴訟・二審終審"),
    "刑": ("刑事诉讼 · 两审终审", "Criminal Procedure · Two-Tier Final", "刑事訴訟・二審終審"),
    "行": ("行政诉讼 · 两审终审", "Administrative Litigation · Two-Tier Final", "行政訴訟・二審終審"),
    "执": ("民事执行", "Civil Enforcement", "民事執行"),
    "仲": ("仲裁 · 一裁终局", "Arbitration · Final Award", "仲裁・一審終局"),
    "劳": ("劳动争议 · 仲裁前置", "Labour Dispute · Arbitration First", "労働争議・仲裁前置"),
}
DEFAULT_SYSTEM = ("诉讼 · 两审终审", "Litigation · Two-Tier Final", "訴訟・二審終審")


# Words a sentence puts before a court's name ("不服北京市朝阳区人民法院…").
COURT_LEAD_WORDS = ("不服", "向", "由", "经", "至", "于", "在", "被", "与", "因", "将", "对", "据", "依")


def _trim_court(name):
    changed = True
    while changed:
        changed = False
        for word in COURT_LEAD_WORDS:
            if name.startswith(word) and len(name) > len(word) + 4:
                name, changed = name[len(word):], True
    return name


def stage_of_code(code):
    for codes, stage in STAGE_CODES:
        if any(c in code for c in codes):
            return stage
    return None


def court_tier(court_code, court_name):
    """The court's tier from the case number's court code ("京0105": basic,
    "京01": intermediate, "京": high, "最高法": supreme), else its name."""
    if court_code == "最高法" or court_name.startswith("最高人民法院"):
        return "最高人民法院"
    digits = re.sub(r"\D", "", court_code or "")
    if court_code:
        return {0: "高级人民法院", 2: "中级人民法院", 4: "基层人民法院"}.get(len(digits), "")
    if "高级人民法院" in court_name:
        return "高级人民法院"
    if "中级人民法院" in court_name:
        return "中级人民法院"
    if court_name.endswith("人民法院"):
        return "基层人民法院"
    return ""


def case_numbers(pages):
    """[{case_number, stage, code, court_code, court_name, doc_id, seq_page_num}]
    of the case numbers the pages name, each once; the court is the one
    written just before the number, else the court heading its document."""
    out, seen = [], set()
    doc_courts = {}
    for page in pages:
        if page.doc_id not in doc_courts:
            heads = courts_of(page)
            if heads:
                doc_courts[page.doc_id] = heads[0]
    for page in pages:
        text = page.normalised
        numbers = list(_CASE_NUMBER.finditer(text))
        if "仲" in text:
            numbers += _PREFIXED_CASE_NUMBER.finditer(text)
        for m in sorted(numbers, key=lambda m: m.start()):
            stage = stage_of_code(m.group("code"))
            if stage is None:
                continue
            # A committee's place is no court code of a court's tier.
            prefixed = m.re is _PREFIXED_CASE_NUMBER
            start = m.start("place") if prefixed else m.start()
            number = re.sub(r"\s+", "", text[start:m.end()]).replace("(", "（").replace(")", "）")
            if number in seen:
                continue
            seen.add(number)
            before = text[max(0, start - 40):start]
            courts = list(_COURT.finditer(before))
            court = _trim_court(courts[-1].group("court")) if courts and courts[-1].end() >= len(before) - 2 else \
                doc_courts.get(page.doc_id, "")
            out.append({"case_number": number, "stage": stage, "code": m.group("code"),
                        "court_code": "" if prefixed else m.group("court") or "", "court_name": court,
                        "doc_id": page.doc_id, "seq_page_num": page.page_no})
    return out


def trial_system(pages, titles, case_stage, stage_source, case_number):
    """The trial system: the instances the documents show, the current one,
    the system's labels and the court's tier."""
    numbers = case_numbers(pages)
    steps = [{"stage": n["stage"], "stage_label": STAGE_LABELS[n["stage"]], "court_name": n["court_name"],
              "case_number": n["case_number"], "doc_id": n["doc_id"], "seq_page_num": n["seq_page_num"],
              "is_current": False, "_code": n["code"], "_court_code": n["court_code"]} for n in numbers]
    have = {s["stage"] for s in steps}
    for doc_id, title in titles:
        for word, stage in STAGE_TITLES:
            if word in title and stage not in have:
                have.add(stage)
                steps.append({"stage": stage, "stage_label": STAGE_LABELS[stage], "court_name": "", "case_number": "",
                              "doc_id": doc_id, "seq_page_num": 1, "is_current": False, "_code": "",
                              "_court_code": ""})
                break
    # One step per stage: the first number of it (a later "二审" of the same
    # case keeps the instance it names first).
    by_stage = {}
    for s in steps:
        by_stage.setdefault(s["stage"], s)
    chain = sorted(by_stage.values(), key=lambda s: STAGE_ORDER.index(s["stage"]) if s["stage"] in STAGE_ORDER else 99)
    inferred = chain[-1]["stage"] if chain else (stage_of_code(case_number or "") or "first_instance")
    current_stage = case_stage if stage_source == "manual" and case_stage else inferred
    current = next((s for s in chain if s["stage"] == current_stage), chain[-1] if chain else None)
    if current is not None:
        current["is_current"] = True
    code = current["_code"] if current else ""
    system = SYSTEMS.get(code[:1]) or (SYSTEMS["劳"] if current_stage == "labor_arbitration" else
                                      SYSTEMS["仲"] if current_stage == "arbitration" else DEFAULT_SYSTEM)
    tier = court_tier(current["_court_code"], current["court_name"]) if current else ""
    for s in chain:
        s.pop("_code")
        s.pop("_court_code")
    return {
        "system_label": system[0], "system_label_en": system[1], "system_label_ja": system[2],
        "current_stage": current_stage, "current_stage_label": STAGE_LABELS.get(current_stage, current_stage),
        "canonical_trial_stage": current_stage, "trial_stage_source": stage_source or "auto",
        "inferred_stage": inferred, "review_scope_summary": REVIEW_SCOPES.get(current_stage, ""),
        "current_court_tier_label": tier, "instance_chain": chain,
    }


# -- Cause of action and practice area -------------------------------------------------------

_CAUSE = re.compile(r"(?P<cause>[%s]{2,20}?(?:纠纷|争议|罪))一案" % _CJK)
_CAUSE_LABEL = re.compile(r"案由[：:]\s*(?P<cause>[%s]{2,20}?(?:纠纷|争议|罪))" % _CJK)
# Causes whose words tell the party names from the cause ("李四民间借贷纠纷").
CAUSE_STARTS = ("民间借贷", "金融借款", "借款合同", "买卖合同", "房屋买卖", "房屋租赁", "租赁合同", "建设工程",
                "劳动争议", "劳务合同", "股权转让", "机动车交通事故", "离婚", "侵权责任", "服务合同", "承揽合同",
                "保证合同", "追偿权", "不当得利", "合伙协议", "委托合同", "运输合同", "物业服务", "劳动合同",
                "合同", "借贷")


def cause_of_action(pages, names):
    """(cause, page) of the first cause the pages name, or (None, None)."""
    for page in pages:
        text = page.normalised
        m = _CAUSE_LABEL.search(text)
        if m:
            return m.group("cause"), page
        for m in _CAUSE.finditer(text):
            cause = m.group("cause")
            starts = [cause.find(w) for w in CAUSE_STARTS if w in cause]
            if starts:
                cause = cause[min(starts):]
            else:
                for name in names:
                    at = cause.rfind(name)
                    if at >= 0:
                        cause = cause[at + len(name):]
            if len(cause) >= 4:
                return cause, page
    return None, None


def practice_area_of(cause):
    """The practice area a cause tells, or None."""
    if not cause:
        return None
    if cause.endswith("罪"):
        return "criminal"
    if "行政" in cause:
        return "administrative"
    return "civil"


def domain_kind(cause):
    """The practice area's kind of matter whose key elements the rules know."""
    if not cause:
        return None
    if any(w in cause for w in ("借贷", "借款")):
        return "loan"
    if any(w in cause for w in ("买卖", "购销", "货款")):
        return "sale"
    if "劳动" in cause:
        return "labor"
    return None


# -- Key elements ---------------------------------------------------------------------------

FIGURE_PREFIXES = {"claim": "诉请", "award": "判决", "finding": "查明", "term": "约定", "ledger": "流水"}
FIGURE_ORDER = ("claim", "award", "finding", "term", "ledger")


def money_text(cents):
    return "¥{:,}.{:02d}".format(cents // 100, cents % 100)


def _tag(prefix, text, doc_id, page_no):
    return {"prefix": prefix, "text": text, "doc_id": doc_id, "seq_page_num": page_no}


def _field(key, label, value, empty_hint, tags=()):
    return {"key": key, "label": label, "value": value, "empty_hint": empty_hint, "tags": list(tags)}


# What a figure is, by the kind of document and where in it the figure
# stands: a court finds only in the findings of its judgment (from its own
# heading to its reasoning, "本院认为" / "本院经审查认为"; an arbitration
# committee or tribunal writes "本委" / "仲裁庭" for "本院"), and what the
# parties say before them is their claim; what a later court quotes of the
# earlier one ("一审法院认定事实如下：…一审法院判决：…") is neither; a
# contract agrees; a pleading claims. The extraction's kind reads the
# sentence alone.
COURT_DOC_TYPES = ("judgment", "court_notice")
CLAIM_DOC_TYPES = ("pleading",)
TERM_DOC_TYPES = ("contract",)
FINDINGS_HEADS = ("审理查明", "本院查明", "二审查明", "再审查明", "本院认定", "认定事实如下", "认定如下事实", "查明事实如下",
                  "经审理查明")
_THE_COURT = r"(?:本院|本委|仲裁庭)"
_FINDINGS_HEAD = re.compile("|".join(FINDINGS_HEADS) + r"|%s[^。；\n]{0,8}?(?:认定|确认|查明)(?:[^。；\n]{0,6}?事实|如下|[：:])"
                            % _THE_COURT)
_REASONING_HEAD = re.compile(r"%s[^。；\n，,]{0,6}?认为" % _THE_COURT)
# A heading whose clause (at most this many characters before it) names the
# earlier court is that court's, quoted.
_EARLIER_COURT = re.compile(r"一审|原审")
_HEAD_CLAUSE = re.compile(r"(?:^|(?<=[。；;\n]))[^。；;\n]{0,20}$")


def _court_sections(pages):
    """{doc_id: (pages' offsets {page_no: (offset, text)}, blocks' offsets
    {block_id: (offset, text)}, claims end, findings start, findings end)}
    of the court documents, in the documents' own text; between the claims'
    end and the findings' start stands what the court quotes of the earlier
    one."""
    texts = {}
    for page in pages:
        if page.doc_type in COURT_DOC_TYPES:
            texts.setdefault(page.doc_id, []).append(page)
    out = {}
    for doc_id, doc_pages in texts.items():
        offsets, block_offsets, parts, at = {}, {}, [], 0
        for page in doc_pages:
            offsets.setdefault(page.page_no, (at, page.normalised))
            cursor = 0
            for block_id, block_text in page.blocks:
                block_text = fact_rules.normalise(block_text)
                found = page.normalised.find(block_text, cursor)
                cursor = cursor if found < 0 else found
                block_offsets[block_id] = (at + cursor, block_text)
                cursor += len(block_text)
            parts.append(page.normalised)
            at += len(page.normalised) + 1
        text = "\n".join(parts)
        reasoning = _REASONING_HEAD.search(text)
        reasoning = len(text) if reasoning is None else reasoning.start()
        quoted, own = None, None
        for head in _FINDINGS_HEAD.finditer(text, 0, reasoning):
            clause = _HEAD_CLAUSE.search(text[:head.start()], max(0, head.start() - 21))
            if clause and _EARLIER_COURT.search(clause.group(0)):
                quoted, own = quoted if quoted is not None else clause.start(), None
            elif own is None:
                own = head.start()
        start = reasoning if own is None else own
        out[doc_id] = (offsets, block_offsets, start if quoted is None else quoted, start, reasoning)
    return out


def _in_section(at, length, claims_end, start, end):
    """What a court document says at text[at:at + length] of its own text:
    "finding" inside its findings, "claim" before what it quotes of an
    earlier court, None elsewhere (its reasoning and orders, the quote)."""
    return "finding" if at < end and at + length > start else "claim" if at < claims_end else None


def _told_as(page, sections, at, length):
    """What `page` says at page.normalised[at:at + length]: "term" in a
    contract, "claim" in a pleading, a court document's kind by where it
    stands (None where it neither finds nor quotes a party), "" in any
    other document; `sections` as _court_sections gives them."""
    if page.doc_type in TERM_DOC_TYPES:
        return "term"
    if page.doc_type in CLAIM_DOC_TYPES:
        return "claim"
    section = sections.get(page.doc_id)
    if section is None:
        return ""
    offsets, _blocks, claims_end, start, end = section
    return _in_section(offsets.get(page.page_no, (0, ""))[0] + at, length, claims_end, start, end)


# The sources of an element in the order its value is taken from: the
# court's finding, the contract, a party's statement, any other document.
SOURCE_ORDER = ("finding", "term", "claim", "")
ELEMENT_TAGS = 4


def _sourced(hits, sections):
    """(value, tags) of an element read at `hits` [(value, page, at,
    length)]: the value its most trusted source gives, and one tag per
    source and value, the most trusted first; (None, []) without a hit."""
    told, seen = [], set()
    for value, page, at, length in hits:
        kind = _told_as(page, sections, at, length)
        if kind is None or (kind, value) in seen:
            continue
        seen.add((kind, value))
        told.append((SOURCE_ORDER.index(kind), kind, value, page))
    told.sort(key=lambda t: t[0])
    tags = [_tag(FIGURE_PREFIXES.get(kind, ""), value, page.doc_id, page.page_no)
            for _rank, kind, value, page in told[:ELEMENT_TAGS]]
    return (told[0][2] if told else None), tags


def _finding_date(sentence):
    """The day a finding's sentence names, when it names one."""
    dates = fact_rules.find_dates(sentence)
    return dates[0].sort if len(dates) == 1 and dates[0].precision == "day" else None


def figure_sources(figures, pages):
    """`figures` with each kind as its document tells it: "finding" only in
    a court's findings, "claim" for a pleading and for the parties'
    statements a judgment quotes before its findings, "term" for a
    contract; None where a document states a sum it neither claims, agrees,
    finds nor awards (a receipt, the court's reasoning)."""
    doc_types = {page.doc_id: page.doc_type for page in pages}
    sections = _court_sections(pages)
    out = []
    for kind, cents, date, sentence, doc_id, page_no, *block_id in figures:
        doc_type = doc_types.get(doc_id)
        if doc_type in TERM_DOC_TYPES:
            kind = "term"
        elif doc_type in CLAIM_DOC_TYPES:
            kind = "claim"
        elif doc_id in sections and kind != "award":
            offsets, block_offsets, claims_end, start, end = sections[doc_id]
            head = sentence.rstrip("…")[:24] if sentence else ""
            block = block_offsets.get(block_id[0]) if block_id else None
            if block is not None:
                # The block the figure was read from places it: a finding
                # may repeat a claim's words, word for word.
                offset, text = block
                at = max(text.find(head), 0)
            else:
                offset, text = offsets.get(page_no, (0, ""))
                at = text.find(head) if head else -1
            if at < 0:
                kind = None
            else:
                kind = _in_section(at + offset, len(sentence), claims_end, start, end)
            date = date or (_finding_date(sentence) if kind == "finding" else None)
        elif kind == "finding":
            kind = None
        out.append((kind, cents, date, sentence, doc_id, page_no, *block_id))
    return out


def principal(figures, ledger_amounts, words=("本金", "借款", "出借", "借给")):
    """The debt the figures quote most (one figure however often quoted):
    (cents, tags), or (None, []). `figures`: (kind, cents, date, sentence,
    doc_id, page_no); `ledger_amounts`: {cents: (doc_id, page_no, date)}."""
    groups = {}
    for kind, cents, _date, sentence, doc_id, page_no, *_block in figures:
        if kind is not None and any(w in sentence for w in words):
            groups.setdefault(cents, []).append((kind, doc_id, page_no))
    if not groups:
        return None, []
    cents = max(groups, key=lambda c: (len({k for k, _d, _p in groups[c]}), len(groups[c]), c))
    tags, seen = [], set()
    for kind in FIGURE_ORDER:
        for k, doc_id, page_no in groups[cents]:
            if k == kind and kind not in seen:
                seen.add(kind)
                tags.append(_tag(FIGURE_PREFIXES[kind], money_text(cents), doc_id, page_no))
    if cents in ledger_amounts:
        doc_id, page_no, _date = ledger_amounts[cents]
        tags.append(_tag(FIGURE_PREFIXES["ledger"], money_text(cents), doc_id, page_no))
    return cents, tags


_RATE = re.compile(r"(?P<rate>(?:年利率|月利率|日利率|年息|月息|年化利率|利率)\s*(?:为|按|是)?\s*(?:\d+(?:\.\d+)?\s*[%％‰]|百分之[零一二三四五六七八九十点]+|"
                   r"\d+(?:\.\d+)?\s*分|千分之[零一二三四五六七八九十点]+|[^，,。；;\s]{0,6}LPR[^，,。；;\s]{0,10}))")
_TERM = re.compile(r"(?:借款期限|借期|期限)(?:为|自|：|:)?\s*(?P<term>(?:\d{4}年\d{1,2}月\d{1,2}日至\d{4}年\d{1,2}月\d{1,2}日|"
                   r"[一二三四五六七八九十两\d]+个?(?:月|年|天|日)))")
DEMAND_WORDS = ("催告", "催收", "催款", "律师函", "催讨", "要求还款", "主张还款")
LEND_WORDS = ("出借", "借给", "转账", "支付借款", "交付借款", "汇款")


def _first(pages, pattern, group):
    """[(value, page)] of every match, each value once."""
    out, seen = [], set()
    for page in pages:
        for m in pattern.finditer(page.normalised):
            value = m.group(group).strip()
            if value not in seen:
                seen.add(value)
                out.append((value, page))
    return out


_CLAUSE_MARKS = "，,；;。！？!?\n"


def _clause(text, start, end):
    """(start, end) of the clause of `text` holding text[start:end]."""
    left = max(text.rfind(c, 0, start) for c in _CLAUSE_MARKS) + 1
    rights = [i for i in (text.find(c, end) for c in _CLAUSE_MARKS) if i >= 0]
    return left, min(rights, default=len(text))


def _clause_tells(text, d, words):
    """Whether one of `words` stands in the clause of the date `d`, or in the
    next one when the date's clause holds nothing but the date
    ("2023年3月15日，被告交付…"); a sentence's other clauses tell of other
    things ("2023年1月18日，双方签订…，约定…交付" dates the signing)."""
    left, right = _clause(text, d.start, d.end)
    if any(w in text[left:right] for w in words):
        return True
    lead = re.split(r"[：:]", text[left:d.start])[-1]
    if (lead + text[d.end:right]).strip(" \u3000") or right >= len(text) or text[right] not in "，,":
        return False
    left, right = _clause(text, right + 1, right + 1)
    return any(w in text[left:right] for w in words)


def _dated_sentences(pages, words, limit, in_clause=False):
    """[(date, page)] of the dates of sentences holding one of `words` (with
    `in_clause`, of the dates whose clause tells of them), the first `limit`
    (None: all) in reading order."""
    out = []
    for page in pages:
        text = page.normalised
        if not any(w in text for w in words):
            continue  # most pages hold none of the words: no date to read
        sentences = fact_rules.Sentences(text)
        for d in fact_rules.find_dates(text):
            if _clause_tells(text, d, words) if in_clause else any(w in sentences.at(d.start, d.end) for w in words):
                out.append((d, page))
                if len(out) == limit:
                    return out
    return out


def _dated(pages, words, sections):
    """(value, tags) of the date the clauses holding one of `words` tell."""
    return _sourced([(d.sort, p, d.start, d.end - d.start) for d, p in _dated_sentences(pages, words, None, True)],
                    sections)


def _matched(pages, pattern, group, sections):
    """(value, tags) of what `pattern`'s `group` reads on the pages."""
    return _sourced([(m.group(group).strip(), page, m.start(group), len(m.group(group)))
                     for page in pages for m in pattern.finditer(page.normalised)], sections)


def loan_fields(pages, figures, ledger_amounts):
    figures = figure_sources(figures, pages)
    cents, tags = principal(figures, ledger_amounts)
    fields = [_field("loan_principal", "借款本金", money_text(cents) if cents else None, "暂未识别借款本金", tags)]
    rates = _first(pages, _RATE, "rate")
    fields.append(_field("interest_rate", "约定利率", rates[0][0] if rates else None, "暂未识别利率约定",
                         [_tag("", v, p.doc_id, p.page_no) for v, p in rates[:4]]))
    terms = _first(pages, _TERM, "term")
    fields.append(_field("loan_term", "借款期限", terms[0][0] if terms else None, "暂未识别借款期限",
                         [_tag("", v, p.doc_id, p.page_no) for v, p in terms[:4]]))
    lend = []
    for kind, c, date, _s, doc_id, page_no, *_block in figures:
        if c == cents and kind == "finding" and date:
            lend.append(_tag(FIGURE_PREFIXES["finding"], date, doc_id, page_no))
            break
    if cents in ledger_amounts and ledger_amounts[cents][2]:
        doc_id, page_no, date = ledger_amounts[cents]
        lend.append(_tag("流水", date, doc_id, page_no))
    if not lend:
        lend = [_tag("", d.sort, p.doc_id, p.page_no) for d, p in _dated_sentences(pages, LEND_WORDS, 1)]
    fields.append(_field("lending_date", "出借日期", lend[0]["text"] if lend else None, "暂未识别出借日期", lend))
    demands = _dated_sentences(pages, DEMAND_WORDS, 3)
    fields.append(_field("demand_date", "催告日期", demands[0][0].sort if demands else None, "暂未识别催告还款日期",
                         [_tag("", d.sort, p.doc_id, p.page_no) for d, p in demands[:3]]))
    return fields


# Units of a quantity after the goods ("数控车床CK6150共10台", "钢材100吨"):
# the digits of a model stay with its name.
QUANTITY_UNITS = ("台", "套", "件", "个", "吨", "辆", "批", "箱", "只", "部", "架", "根", "块", "张", "条", "片", "袋",
                  "包", "桶", "瓶", "盒", "卷", "千克", "公斤", "斤", "克", "平方米", "立方米", "米", "升", "株", "头",
                  "份", "副", "双", "对", "组", "枚", "颗", "把")
_GOODS = re.compile(r"(?:购买|采购|订购|供应|出售|销售|标的物[：:为是]?)(?P<goods>[^，,。；;：:\s]{2,30}?)"
                    r"(?=[，,。；;\s]|共|计|数量|一批|\d+(?:\.\d+)?\s*(?:%s)|$)" % "|".join(QUANTITY_UNITS))
DELIVERY_WORDS = ("交货", "交付", "发货", "送货", "签收", "验收")
# A service record's 签收 is of court papers, not of the goods.
SERVICE_WORDS = ("送达回证", "受送达人")
DEFECT_WORDS = ("质量问题", "质量不合格", "瑕疵", "不符合约定", "退货", "损坏")


def sale_fields(pages, figures, ledger_amounts):
    sections = _court_sections(pages)
    goods, goods_tags = _matched(pages, _GOODS, "goods", sections)
    cents, tags = principal(figure_sources(figures, pages), ledger_amounts, words=("货款", "价款", "总价", "合同价", "单价"))
    delivery, delivery_tags = _dated([p for p in pages if not any(w in p.normalised for w in SERVICE_WORDS)],
                                     DELIVERY_WORDS, sections)
    defects = []
    for page in pages:
        for sentence in re.split(r"[。；;\n]", page.normalised):
            if any(w in sentence for w in DEFECT_WORDS) and sentence.strip():
                defects.append((fact_rules.clip(sentence.strip(), 30), page))
                break
    return [
        _field("goods", "买卖标的", goods, "暂未识别买卖标的", goods_tags),
        _field("price", "价款 / 货款", money_text(cents) if cents else None, "暂未识别合同价款", tags),
        _field("delivery", "交付情况", delivery, "暂未识别交货或验收", delivery_tags),
        _field("defects", "质量异议", defects[0][0] if defects else None, "暂未识别质量异议",
               [_tag("", v, p.doc_id, p.page_no) for v, p in defects[:3]]),
    ]


_HIRE_WORDS = ("入职", "建立劳动关系", "开始工作", "到岗工作")
_TERMINATION_WORDS = ("解除劳动合同", "解除劳动关系", "终止劳动合同", "终止劳动关系", "辞退", "开除", "解聘", "离职")
# The monthly wage: an amount right after its word ("月工资16,000元", "月薪为
# 税前人民币8000元").
_WAGE = re.compile(r"(?:月工资|月薪|每月工资|月平均工资)(?:标准)?(?:为|是|：|:)?\s*(?:税前)?\s*(?P<wage>(?:人民币)?\s*"
                   r"\d[\d,]*(?:\.\d{1,2})?\s*万?元)")
_TERMINATION_REASON = re.compile(r"(?:以|因)(?P<reason>[^，,。；;：:\s]{2,20}?)为由[^，,。；;]{0,6}?(?:解除|辞退|开除|终止|解聘)"
                                 r"|解除(?:劳动合同的)?理由(?:为|是|：|:)\s*(?P<named>[^，,。；;\s]{2,20})")


def labor_fields(pages):
    """An employment's key elements: when the employee was hired, the
    monthly wage, when and why the employment ended."""
    sections = _court_sections(pages)
    hired, hired_tags = _dated(pages, _HIRE_WORDS, sections)
    wages = []
    for page in pages:
        for m in _WAGE.finditer(page.normalised) if "工资" in page.normalised or "月薪" in page.normalised else ():
            found = fact_rules.find_amounts(m.group("wage"))
            if found:
                wages.append((money_text(found[0].cents), page, m.start("wage"), len(m.group("wage"))))
    wage, wage_tags = _sourced(wages, sections)
    ended, ended_tags = _dated(pages, _TERMINATION_WORDS, sections)
    reasons = [(m.group("reason") or m.group("named"), page, m.start(), m.end() - m.start())
               for page in pages for m in _TERMINATION_REASON.finditer(page.normalised)]
    reason, reason_tags = _sourced(reasons, sections)
    return [
        _field("hire_date", "入职日期", hired, "暂未识别入职日期", hired_tags),
        _field("monthly_wage", "月工资", wage, "暂未识别工资标准", wage_tags),
        _field("termination_date", "解除日期", ended, "暂未识别解除或终止日期", ended_tags),
        _field("termination_reason", "解除理由", reason, "暂未识别解除理由", reason_tags),
    ]


def dispute_fields(figures):
    """The claims and awards, each amount once as claimed and once as
    awarded, each with the page it was first so written: the figures of
    the dispute of any practice area."""
    by_cents = {}
    for kind, cents, _date, _s, doc_id, page_no, *_block in figures:
        if kind in ("claim", "award"):
            by_cents.setdefault(cents, {}).setdefault(kind, (doc_id, page_no))
    tags = []
    for cents in sorted(by_cents, reverse=True)[:6]:
        for kind in ("claim", "award"):
            if kind in by_cents[cents]:
                doc_id, page_no = by_cents[cents][kind]
                tags.append(_tag(FIGURE_PREFIXES[kind], money_text(cents), doc_id, page_no))
    return [_field("dispute_amounts", "诉请与判项金额", None, "暂未识别诉请或判项金额", tags)] if tags else []
