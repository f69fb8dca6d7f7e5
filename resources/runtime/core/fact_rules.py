"""The fact rules of the rules extraction: dates that make timeline events,
amounts that make transactions, and seals named in the text. Pure functions
over one block's text; the extraction (core.extract) writes what they find.

The rules are deliberately narrow, because a wrong fact in a lawyer's
timeline or ledger costs more than a missing one:
- a date needs a year and a month ("2023年3月5日", "2023年3月", "2023-03-05",
  "2023/3/5", "2023.3.5", "二〇二三年三月五日"); a year alone, or a date followed
  by "出生" (a party's birth date), makes no event;
- an amount needs a currency word or sign ("人民币10万元", "¥1,234.56",
  "壹拾万元整", "5000美元"), and only counts as a transaction in a sentence
  that says money moved (支付, 转账, 汇款, 借款, 还款, …) and is no claim or
  order ("请求判令…支付", "应于…支付", "由被告负担", an item of a list of
  claims "2.支付…工资差额44,000元");
- a date that bounds a period a claim or an order asks to be paid for
  ("2.支付2023年1月至6月…差额", "判令…支付自2023年1月1日起至…的利息") dates
  nothing that happened: it makes no event;
- a seal is named by a seal note ("【印章：某某有限公司】", "（盖章：…）") or by an
  organisation name directly followed by "（盖章）" / "（公章）".
"""

import bisect
import calendar
import re
from dataclasses import dataclass

from core.common import compiled

# Years a date may have; others are numbers that look like years.
MIN_YEAR = 1900
MAX_YEAR = 2100

# Longest event title and summary, in characters.
TITLE_CHARS = 40
SUMMARY_CHARS = 300

# Amounts above this many cents are not amounts (and would not fit the
# INTEGER column's 64 bits anyway).
MAX_CENTS = 10 ** 17

# Full-width digits and separators, read as their ASCII forms (same length,
# so positions stay those of the original text).
_WIDE_PAIRS = tuple(zip("０１２３４５６７８９／－．：，", "0123456789/-.:,"))

_CN_DIGITS = {"〇": 0, "○": 0, "零": 0, "Ｏ": 0, "O": 0, "一": 1, "壹": 1, "二": 2, "贰": 2, "两": 2,
              "三": 3, "叁": 3, "四": 4, "肆": 4, "五": 5, "伍": 5, "六": 6, "陆": 6, "七": 7, "柒": 7,
              "八": 8, "捌": 8, "九": 9, "玖": 9}
_CN_UNITS = {"十": 10, "拾": 10, "百": 100, "佰": 100, "千": 1000, "仟": 1000}
_CN_BIG_UNITS = {"万": 10 ** 4, "亿": 10 ** 8}

# -- Text ------------------------------------------------------------------------

# Spaces between digits and Chinese characters: OCR and some PDF text layers
# put them between every character ("2 0 2 3 年3 月", "人民币1 0 万元"), which
# would split a date or an amount. Latin words keep theirs ("RMB 100").
_WIDE_CHARS = r"0-9\u3001-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff01-\uffee"
_SPLIT_CHARS = compiled(r"(?<=[%s,.%%/:-])[ \u3000]+(?=[%s,.%%/:-])" % (_WIDE_CHARS, _WIDE_CHARS))
# Marks inside a number or a date that a spaced text layer spaces too
# ("1 0 0 , 0 0 0 元", "2 0 2 3 - 0 3 - 0 1", "1 4 : 0 3").
_NUMBER_MARKS = ",.%/:-"


def _joined(m):
    """The space run of `m` taken out, except between two numbers of
    several digits ("2023-03-05 14:30" keeps its space; OCR's "2 0 2 3"
    loses them)."""
    text, start, end = m.string, m.start(), m.end()
    left, right = text[start - 1], text[end]
    if end - start >= 2 and (left.isdigit() or left in _NUMBER_MARKS) and (right.isdigit() or right in _NUMBER_MARKS):
        # A text layer spacing every character leaves a wider gap between
        # words: "2 0 2 3 / 3 / 5   1 4 : 0 3" is a date and a time.
        return " "
    if left in _NUMBER_MARKS or right in _NUMBER_MARKS:
        # Only inside a spaced-out number: the other side one lone digit.
        digit, at = (right, end) if left in _NUMBER_MARKS else (left, start - 1)
        lone = digit.isdigit() and not (at >= 1 and text[at - 1].isdigit()) \
            and not (at + 1 < len(text) and text[at + 1].isdigit())
        return "" if lone else m.group(0)
    if left.isdigit() and right.isdigit():
        several_left = start >= 2 and text[start - 2].isdigit()
        several_right = end + 1 < len(text) and text[end + 1].isdigit()
        if several_left or several_right:
            return m.group(0)
    return ""


def normalise(text):
    """`text` with the spaces between digits and Chinese characters taken
    out; the fact rules read this form."""
    if " " not in text and "\u3000" not in text:
        return text  # most Chinese text has no space to take out
    return _SPLIT_CHARS.sub(_joined, text)


# -- Sentences -------------------------------------------------------------------

_SENTENCE_END = "。！？；!?;\n"


def sentence_at(text, start, end):
    """The sentence of `text` holding text[start:end], trimmed."""
    left = max(text.rfind(c, 0, start) for c in _SENTENCE_END) + 1
    right = len(text)
    for c in _SENTENCE_END:
        i = text.find(c, end)
        if i != -1 and i < right:
            right = i + (1 if c != "\n" else 0)
    return text[left:right].strip()


_SENTENCE_END_AT = compiled("[%s]" % re.escape(_SENTENCE_END))


class Sentences:
    """sentence_at for many spans of one text: its sentence ends found once,
    when the first span is asked for (most texts hold no date or amount)."""

    def __init__(self, text):
        self.text = text
        self.ends = None

    def at(self, start, end):
        """The sentence holding text[start:end], as sentence_at gives it."""
        ends, text = self.ends, self.text
        if ends is None:
            ends = self.ends = [m.start() for m in _SENTENCE_END_AT.finditer(text)]
        i = bisect.bisect_left(ends, start) - 1
        left = ends[i] + 1 if i >= 0 else 0
        j = bisect.bisect_left(ends, end)
        if j < len(ends):
            right = ends[j] + (0 if text[ends[j]] == "\n" else 1)
        else:
            right = len(text)
        return text[left:right].strip()


def clip(text, limit):
    return text if len(text) <= limit else text[:limit - 1] + "…"


# -- Dates ------------------------------------------------------------------------


@dataclass
class FoundDate:
    raw: str          # as written
    sort: str         # "YYYY-MM-DD" (day 01 for a month)
    precision: str    # "day" or "month"
    time: str         # "HH:MM" or None
    start: int
    end: int


_ARABIC_DATE = compiled(
    r"(?<![\d.\-/])(?P<y>\d{4})\s*年\s*(?P<m>\d{1,2})\s*月(?:\s*(?P<d>\d{1,2})\s*[日号])?")
_NUMERIC_DATE = compiled(r"(?<![\d.\-/])(?P<y>\d{4})(?P<sep>[-/.])(?P<m>\d{1,2})(?P=sep)(?P<d>\d{1,2})(?![\d]|\.\d)")
_CN_DATE = compiled(r"(?P<y>[〇○零Ｏ一二三四五六七八九]{4})年(?P<m>[一二三四五六七八九十]{1,3})月(?:(?P<d>[一二三四五六七八九十]{1,3})[日号])?")
_TIME = compiled(r"\s*(?P<half>上午|下午|中午|晚上|凌晨|早上)?\s*(?P<h>\d{1,2})\s*(?:[时点]|[:：](?=\d))\s*(?:(?P<min>\d{1,2})\s*分?)?")
_BIRTH = compiled(r"\s*(?:出生|生人|生[，,。；]|生$)")


def _cn_small(text):
    """"三" -> 3, "十二" -> 12, "二十" -> 20, "三十一" -> 31; None otherwise."""
    if not text:
        return None
    if "十" not in text:
        return _CN_DIGITS.get(text) if len(text) == 1 else None
    tens, _, ones = text.partition("十")
    t = 1 if tens == "" else _CN_DIGITS.get(tens)
    o = 0 if ones == "" else _CN_DIGITS.get(ones)
    if t is None or o is None or len(tens) > 1 or len(ones) > 1:
        return None
    return t * 10 + o


_MONTH_DAYS = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)


def _valid(y, m, d):
    if not (MIN_YEAR <= y <= MAX_YEAR and 1 <= m <= 12):
        return False
    return d is None or 1 <= d <= _MONTH_DAYS[m - 1] + (m == 2 and calendar.isleap(y))


def _time_after(text, end):
    m = _TIME.match(text, end)
    if not m:
        return None
    h = int(m.group("h"))
    minute = int(m.group("min")) if m.group("min") else 0
    if m.group("half") in ("下午", "晚上") and h < 12:
        h += 12
    if h > 23 or minute > 59:
        return None
    return "{:02d}:{:02d}".format(h, minute)


def wide_to_ascii(text):
    """`text` with full-width digits and separators in their ASCII forms,
    the form the date and amount patterns read (positions unchanged)."""
    # A search and a replace per form present beats str.translate, which
    # looks up every character of a Chinese text.
    for wide, ascii_form in _WIDE_PAIRS:
        if wide in text:
            text = text.replace(wide, ascii_form)
    return text


def find_dates(text, plain=None, times=True):
    """The dates of one text, in order of position; `plain` its
    wide_to_ascii form when the caller has it; `times` False leaves the
    time of day after a date unread."""
    plain = wide_to_ascii(text) if plain is None else plain
    found = []
    # Two of the three forms hold "年" and "月"; the third a separator; most
    # texts hold no date at all.
    written = "年" in plain and "月" in plain
    numeric = "-" in plain or "/" in plain or "." in plain
    patterns = (_ARABIC_DATE,) * written + (_NUMERIC_DATE,) * numeric + (_CN_DATE,) * written
    for pattern in patterns:
        cn = pattern is _CN_DATE
        for m in pattern.finditer(plain):
            ys, ms, ds = m.group("y", "m", "d")
            if cn:
                digits = [_CN_DIGITS.get(c) for c in ys]
                if None in digits:
                    continue
                y = int("".join(map(str, digits)))
                mo = _cn_small(ms)
                d = _cn_small(ds) if ds else None
                if mo is None or (ds and d is None):
                    continue
            else:
                y, mo = int(ys), int(ms)
                d = int(ds) if ds else None
            if not _valid(y, mo, d):
                continue
            start, end = m.span()
            if _BIRTH.match(plain, end):
                continue
            found.append(FoundDate(text[start:end], "{:04d}-{:02d}-{:02d}".format(y, mo, d or 1),
                                   "day" if d else "month", _time_after(plain, end) if d and times else None,
                                   start, end))
    if len(found) < 2:
        return found
    found.sort(key=lambda f: f.start)
    # A span matched twice (never by these patterns today) counts once.
    out = []
    for f in found:
        if out and f.start < out[-1].end:
            continue
        out.append(f)
    return out


# -- Event types ---------------------------------------------------------------------

# (event_type, words), tried in order; the first type with a word in the
# sentence wins, else "other". Earlier rows are the more specific ones
# ("立案侦查" is an investigation before "立案" is litigation; "签订借款合同" is
# a contract before "借款" is a payment).
EVENT_TYPE_WORDS = (
    ("investigation", ("立案侦查", "刑事拘留", "拘留", "逮捕", "取保候审", "监视居住", "侦查", "搜查", "扣押")),
    ("litigation", ("起诉", "立案", "受理", "开庭", "判决", "裁定", "仲裁", "上诉", "再审", "诉讼", "庭审",
                    "调解书", "强制执行", "申请执行")),
    ("admin_action", ("行政处罚", "处罚决定", "行政复议", "责令", "吊销", "行政许可")),
    ("contract", ("签订", "签署", "订立", "签约", "达成协议", "补充协议")),
    ("payment", ("支付", "转账", "汇款", "付款", "还款", "借款", "收款", "汇入", "转入", "打款", "缴纳",
                 "偿还", "出借", "借给")),
    ("breach", ("违约", "逾期", "拖欠", "未按约", "未履行", "侵权", "拒不")),
    ("delivery", ("送达", "催告", "催收", "交付", "交货", "发货", "签收", "律师函", "通知")),
    ("corporate", ("股东会", "董事会", "工商", "变更登记", "注册成立", "增资", "股权转让")),
    ("employment", ("入职", "离职", "劳动合同", "辞退", "解除劳动", "任命", "聘用")),
    ("forensic", ("鉴定", "公证", "评估")),
    ("closing", ("交割", "审批", "批准", "验收")),
)


def _any_word(words):
    """A pattern that finds any of `words` in a text."""
    return compiled("|".join(sorted(map(re.escape, words), key=len, reverse=True)))


_TYPE_OF_WORD = {w: kind for kind, words in reversed(EVENT_TYPE_WORDS) for w in words}
_TYPE_RANK = {kind: i for i, (kind, _words) in enumerate(EVENT_TYPE_WORDS)}
# The longest word at each place; two words of different types that
# overlap ("催收款": 催收, 收款) count as the first one.
_EVENT_WORDS = compiled("(%s)" % "|".join(sorted(map(re.escape, _TYPE_OF_WORD), key=len, reverse=True)))


# The earliest type among a word and the shorter words it begins with: the
# pattern reports only the longest word at each place.
_RANK_AT = {word: min(_TYPE_RANK[_TYPE_OF_WORD[w]] for w in _TYPE_OF_WORD if word.startswith(w))
            for word in _TYPE_OF_WORD}


def event_type(sentence):
    words = _EVENT_WORDS.findall(sentence)
    return EVENT_TYPE_WORDS[min(map(_RANK_AT.__getitem__, words))][0] if words else "other"


def tells_an_event(sentence):
    """Whether event_type(sentence) is not "other", told by the first event
    word."""
    return _EVENT_WORDS.search(sentence) is not None


# -- Amounts ------------------------------------------------------------------------------

# Currency words and signs -> currency code.
_CURRENCY_BEFORE = {"人民币": "CNY", "RMB": "CNY", "CNY": "CNY", "￥": "CNY", "¥": "CNY", "美元": "USD",
                    "USD": "USD", "US$": "USD", "$": "USD", "港币": "HKD", "港元": "HKD", "HKD": "HKD",
                    "欧元": "EUR", "EUR": "EUR", "€": "EUR"}
_CURRENCY_AFTER = {"元": "CNY", "圆": "CNY", "美元": "USD", "美金": "USD", "港元": "HKD",
                   "港币": "HKD", "欧元": "EUR"}

_BEFORE_ALT = "|".join(sorted(map(re.escape, _CURRENCY_BEFORE), key=len, reverse=True))
_AFTER_ALT = "|".join(sorted(map(re.escape, _CURRENCY_AFTER), key=len, reverse=True))
_ARABIC_AMOUNT = compiled(
    r"(?P<cur>%s)?\s*(?<![\d.,])(?P<int>\d{1,3}(?:,\d{3})+|\d+)(?:\.(?P<frac>\d{1,2}))?(?!\s*\d)"
    r"\s*(?P<big>万|亿)?\s*(?P<unit>%s)?" % (_BEFORE_ALT, _AFTER_ALT))
# The words in a fixed order (a set's order changes with each start), so the
# pattern text is the same at every start and its compiled form is kept.
_ANY_CURRENCY = compiled("|".join(sorted(map(re.escape, sorted(set(_CURRENCY_BEFORE) | set(_CURRENCY_AFTER))), key=len,
                                         reverse=True)))
_CN_AMOUNT_CHARS = "零〇壹贰叁肆伍陆柒捌玖拾佰仟万亿两一二三四五六七八九十百千"
_CN_AMOUNT = compiled(
    r"(?P<cur>人民币)?\s*(?P<num>[%s]+)(?P<unit>元|圆)(?:(?P<jiao>[零壹贰叁肆伍陆柒捌玖一二三四五六七八九两])角)?"
    r"(?:(?P<fen>[零壹贰叁肆伍陆柒捌玖一二三四五六七八九两])分)?整?" % _CN_AMOUNT_CHARS)

# A sentence in which money moved.
PAYMENT_WORDS = ("支付", "转账", "汇款", "付款", "还款", "借款", "借给", "出借", "收到", "收款", "汇入", "转入",
                 "转出", "打款", "缴纳", "偿还", "退还", "垫付", "给付", "存入", "划款", "划转", "交纳")
# A sentence that claims, orders or allocates money instead of reporting
# that it moved.
NOT_PAYMENT_WORDS = ("请求", "判令", "应当", "应于", "应向", "应支付", "应偿还", "应返还", "要求", "诉讼请求",
                     "负担", "承担", "如未按", "如果未", "逾期不")


# What an item of a list of claims or orders demands, right after its number
# and, at most, the label of the side it is asked of ("2.支付…", "（3）判令…",
# "二、被告赔偿…").
DEMAND_VERBS = ("判令", "请求", "支付", "偿还", "返还", "赔偿", "给付", "退还", "承担", "确认", "解除", "继续履行", "更换",
                "交付", "补偿", "补发", "补缴")
_CLAIM_ITEM = compiled(r"\s*(?:\d{1,2}\s*[.、．)）]|[（(]\s*\d{1,2}\s*[）)]|[一二三四五六七八九十]{1,3}\s*、)\s*"
                         r"(?:被申请人|被上诉人|被告)?(?:%s)" % "|".join(DEMAND_VERBS))
# After a date, the words that make it the start of a period; before it, the
# words that make it either bound ("自…起至…止", "2023年1月至6月").
_PERIOD_AFTER = compiled(r"\s*(?:起(?![诉草])|至|到|止|－|—|~|～)")
_PERIOD_BEFORE = ("自", "从", "至", "到")


@dataclass
class FoundAmount:
    raw: str
    cents: int
    currency: str
    start: int
    end: int


def cn_number(text):
    """A Chinese number ("壹拾万", "十万", "三千五百", "一亿二千万") as an int,
    or None when it holds no digit or is not well formed."""
    total = 0       # sum of finished 亿 / 万 sections
    section = 0     # the current section below 万
    digit = None
    seen_digit = False
    for c in text:
        if c in _CN_DIGITS:
            if digit is not None and digit != 0:
                return None  # two digits in a row ("一二万")
            digit = _CN_DIGITS[c]
            seen_digit = True
        elif c in _CN_UNITS:
            unit = _CN_UNITS[c]
            section += (1 if digit is None else digit) * unit
            digit = None
        elif c in _CN_BIG_UNITS:
            big = _CN_BIG_UNITS[c]
            section += digit or 0
            digit = None
            if big == 10 ** 8:
                total = (total + section) * big
            else:
                total += section * big
            section = 0
        else:
            return None
    if not seen_digit and not any(c in _CN_UNITS for c in text):
        return None
    return total + section + (digit or 0)


def find_amounts(text, plain=None):
    """The amounts of one text with a currency word or sign, in order;
    `plain` as for find_dates."""
    plain = wide_to_ascii(text) if plain is None else plain
    found = []
    if _ANY_CURRENCY.search(plain) is None:
        return found  # every amount carries a currency word or sign
    for m in _ARABIC_AMOUNT.finditer(plain):
        cur, unit = m.group("cur", "unit")
        if not cur and not unit:
            continue
        number, frac, big = m.group("int", "frac", "big")
        cents = int(number.replace(",", "")) * 100 + int((frac or "").ljust(2, "0"))
        if big == "万":
            cents *= 10 ** 4
        elif big == "亿":
            cents *= 10 ** 8
        currency = _CURRENCY_BEFORE.get(cur) if cur else _CURRENCY_AFTER[unit]
        if 0 < cents < MAX_CENTS:
            start = m.start("cur") if cur else m.start("int")
            found.append(FoundAmount(text[start:m.end()].strip(), cents, currency, start, m.end()))
    for m in _CN_AMOUNT.finditer(plain):
        value = cn_number(m.group("num"))
        if value is None:
            continue
        cents = value * 100
        for part, scale in (("jiao", 10), ("fen", 1)):
            if m.group(part):
                cents += _CN_DIGITS[m.group(part)] * scale
        if 0 < cents < MAX_CENTS and not any(f.start <= m.start("num") < f.end for f in found):
            start = m.start("cur") if m.group("cur") else m.start("num")
            found.append(FoundAmount(text[start:m.end()], cents, "CNY", start, m.end()))
    found.sort(key=lambda f: f.start)
    return found


_PAYMENT = None
_NOT_PAYMENT = None


def _payment_words():
    global _PAYMENT, _NOT_PAYMENT
    if _PAYMENT is None:
        _PAYMENT, _NOT_PAYMENT = _any_word(PAYMENT_WORDS), _any_word(NOT_PAYMENT_WORDS)
    return _PAYMENT, _NOT_PAYMENT


def is_payment_sentence(sentence):
    payment, not_payment = _payment_words()
    return payment.search(sentence) is not None and not_payment.search(sentence) is None \
        and not is_claim_item(sentence)


def is_claim_item(sentence):
    """Whether `sentence` is an item of a list of claims or orders."""
    return _CLAIM_ITEM.match(sentence) is not None


def claims_a_period(text, found, sentence):
    """Whether the date `found` of `text` bounds a period that `sentence`,
    its sentence, claims, orders or allocates money for."""
    if _PERIOD_AFTER.match(text, found.end) is None and text[max(0, found.start - 1):found.start] not in _PERIOD_BEFORE:
        return False
    return is_claim_item(sentence) or _payment_words()[1].search(sentence) is not None


_MOVE_VERBS = "支付|转账|汇款|付款|还款|借款|出借|打款|偿还|给付|垫付|转入|汇入"


# "A向B支付": A ends the run before "向", B the run before the verb. "A转账给B":
# B begins the run after "给".
_TO_BEFORE_VERB = compiled(r"(?P<a>[^，,。；;：:\s]{2,40}?)向(?P<b>[^，,。；;：:\s]{2,40}?)(?:%s)" % _MOVE_VERBS)
_TO_AFTER_VERB = compiled(r"(?P<a>[^，,。；;：:\s]{2,40}?)(?:%s)给(?P<b>[^，,。；;：:\s]{2,40})" % _MOVE_VERBS)


def payer_and_payee(sentence, names):
    """(payer, payee) of "A向B支付…" or "A转账给B" when both are names the
    case knows; (None, None) otherwise."""
    for pattern, payee_at_start in ((_TO_BEFORE_VERB, False), (_TO_AFTER_VERB, True)):
        m = pattern.search(sentence)
        if not m:
            continue
        a = next((n for n in names if m.group("a").endswith(n)), None)
        b = next((n for n in names if (m.group("b").startswith(n) if payee_at_start
                                       else m.group("b").endswith(n))), None)
        if a and b and a != b:
            return a, b
    return None, None


# -- Seals -----------------------------------------------------------------------------------

# Seal kinds, longest first; a "骑缝章" is stamped across the edge of pages.
SEAL_KINDS = ("合同专用章", "财务专用章", "发票专用章", "业务专用章", "法定代表人章", "法人章", "骑缝章", "公章",
              "名章", "私章", "印章")
CROSS_PAGE_KIND = "骑缝章"
_KIND_ALT = "|".join(SEAL_KINDS)
_SEAL_NOTE = compiled(
    r"[【\[（(]\s*(?P<label>%s|盖章|签章|印鉴|印)\s*[:：]\s*(?P<body>[^】\]）)\n]{2,60})[】\]）)]" % _KIND_ALT)
# An organisation name, possibly with one parenthesis inside ("某某（北京）有限
#公司"), directly followed by a seal mark.
_NAME_RUN = r"[^\s，,。；;：:（()）【\[\]】]"
_SEAL_AFTER_NAME = compiled(
    r"(?P<name>%s{1,40}(?:[（(][^\s（()）]{1,10}[）)]%s{1,30})?)[（(]\s*(?P<kind>盖章|签章|%s)\s*[）)]"
    % (_NAME_RUN, _NAME_RUN, _KIND_ALT))
COLORS = ("红色", "蓝色", "黑色")
# Words before an organisation name in a signature line.
SIGNER_PREFIXES = ("甲方", "乙方", "丙方", "丁方", "出借人", "借款人", "担保人", "保证人", "盖章单位", "单位")
# Endings alone, which name no organisation.
GENERIC_ORG_NAMES = frozenset(("有限公司", "有限责任公司", "股份有限公司", "分公司", "子公司", "总公司"))


@dataclass
class FoundSeal:
    entity_name: str
    stamp_type: str
    color: str
    is_cross_page: int


def _org_name(text, is_org):
    """`text` as an organisation name once signer words, seal kinds and
    colours around it are taken off; None when it is none."""
    name = text.strip("（）() ")
    for prefix in SIGNER_PREFIXES:
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    changed = True
    while changed:
        changed = False
        for word in SEAL_KINDS + COLORS:
            if name.endswith(word) and len(name) > len(word):
                name, changed = name[:-len(word)], True
            if name.startswith(word) and len(name) > len(word):
                name, changed = name[len(word):], True
    if name in GENERIC_ORG_NAMES or not is_org(name):
        return None
    return name


def _seal_kind(text):
    return next((k for k in SEAL_KINDS if k in text and k != "印章"), None)


def find_seals(text, is_org):
    """The seals named in one text, one per organisation; `is_org` tells an
    organisation name."""
    found = []
    if "章" not in text and "印" not in text:
        return found  # every seal mark holds one of the two
    if "（" not in text and "(" not in text and "【" not in text and "[" not in text:
        return found  # and a bracket
    seen = set()

    def add(name, kind, color):
        if name and name not in seen:
            seen.add(name)
            found.append(FoundSeal(name, kind, color, 1 if kind == CROSS_PAGE_KIND else 0))

    for m in _SEAL_NOTE.finditer(text):
        body = m.group("body")
        color = next((c for c in COLORS if c in body), None)
        for part in re.split(r"[\s,，、;；/|]+", body):
            name = _org_name(part, is_org)
            if name:
                add(name, _seal_kind(body) or _seal_kind(m.group("label")), color)
                break
    # Every mark after a name holds "章".
    for m in _SEAL_AFTER_NAME.finditer(text) if "章" in text else ():
        kind = m.group("kind")
        add(_org_name(m.group("name"), is_org), None if kind in ("盖章", "签章") else kind, None)
    return found
