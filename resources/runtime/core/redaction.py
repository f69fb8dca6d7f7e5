"""The case's reversible redaction: the token rule, the one replacement of
sensitive text by tokens (shared with the MCP server's redacted answers),
the way back from tokens to text, the finders of what a bundle must hide
(numbers, addresses, persons, organisations) with the leak check that runs
them again over written output, and the file writing the redaction
subcommands share (temporary name then rename, the folder's export
manifest).

A token is "[{label}_{code}]": the label names the category in the script of
the original, the code is four letters of TOKEN_ALPHABET; the back end makes
the tokens of manual entries by the same rule.
"""

import json
import os
import pickle
import re
import secrets
import signal
import unicodedata
import zipfile
from array import array

from core.common import CliError
# The export manifest's writer and its file steps, which the redaction
# subcommands share.
from core.export_manifest import (record_in_manifest, remove_quietly, sha256_of, temp_beside,  # noqa: F401
                                  update_manifest, write_new_file)


class LazyPattern:
    """re.compile(pattern, flags), made when first used: the finders'
    patterns (a few milliseconds each, the CJK ranges cost most) are not
    compiled by a process that only replaces names, such as the MCP
    server. Its methods are the compiled pattern's own, kept on first use."""

    def __init__(self, pattern, flags=0):
        self._source = (pattern, flags)
        self._compiled = None

    def __reduce__(self):
        # Copied or pickled as its source: what it keeps of the compiled
        # pattern (bound methods, the group index) does not pickle.
        return LazyPattern, self._source

    def __getattr__(self, name):
        if name.startswith("_"):
            # Only the pattern's public names are passed on: a protocol's
            # (__deepcopy__, __setstate__) would answer for the compiled
            # pattern, and its own before __init__ ran would recurse.
            raise AttributeError(name)
        compiled = self._compiled
        if compiled is None:
            compiled = self._compiled = re.compile(*self._source)
        value = getattr(compiled, name)
        self.__dict__[name] = value
        return value


TOKEN_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"

# category -> (zh, ja, en) labels, as the back end's map store has them.
CATEGORY_LABELS = {
    "person": ("人物", "人物", "PERSON"),
    "org": ("单位", "法人", "ORG"),
    "authority": ("机关", "機関", "AUTHORITY"),
    "id_number": ("证件号", "番号", "ID"),
    "phone": ("电话", "電話", "PHONE"),
    "bank_account": ("银行账号", "口座", "ACCOUNT"),
    "case_number": ("案号", "事件番号", "CASE_NO"),
    "address": ("地址", "住所", "ADDRESS"),
    "account_id": ("账号", "ID", "HANDLE"),
    "custom": ("敏感词", "機密", "REDACTED"),
}

MANIFEST_NAME = ".kestrelmound-manifest.json"
# How far on both sides of a line break a wrapped name, number or address
# is looked for: longer than any of them.
SEAM_REACH = 80

_ALL_LABELS = sorted({label for labels in CATEGORY_LABELS.values() for label in labels}, key=len, reverse=True)
_CODE = "[{}]{{4}}".format(re.escape(TOKEN_ALPHABET))
# A token, with its brackets where they survived: "[人物_AB23]", "人物_AB23",
# "【人物_AB23】" or one bracket alone. The code must end there.
TOKEN_RE = re.compile(
    r"(?P<open>[\[【])?(?P<core>(?<![0-9A-Za-z_])(?:{})_{})(?![0-9A-Za-z_])(?P<close>[\]】])?".format(
        "|".join(re.escape(label) for label in _ALL_LABELS), _CODE))
# What the core of every token holds, without the looks around it: a search
# for it skips at once the characters no label begins with.
_TOKEN_CORE_HINT = re.compile("(?:{})_{}".format("|".join(re.escape(label) for label in _ALL_LABELS), _CODE))


def mask_tokens(text, mark="\u0000"):
    """TOKEN_RE.sub(mark, text), brackets included: the checks leave the
    tokens aside so. Every match of TOKEN_RE has its core (a
    _TOKEN_CORE_HINT match) at its start or after its open bracket, so
    the pattern is tried only there, from the leftmost such core on, as
    sub tries it from left to right."""
    text = text or ""
    out, at, pos = [], 0, 0
    search, match = _TOKEN_CORE_HINT.search, TOKEN_RE.match
    while True:
        hint = search(text, pos)
        if hint is None:
            break
        core = hint.start()
        # No match starts before pos, and none at core - 1 but with its
        # open bracket: a core there would have been the hint.
        m = match(text, core - 1) if core > pos else None
        if m is None:
            m = match(text, core)
        if m is None:
            pos = core + 1
            continue
        out.append(text[at:m.start()])
        out.append(mark)
        at = pos = m.end()
    if not out:
        return text
    out.append(text[at:])
    return "".join(out)


def token_language(text):
    """"ja" when the text holds kana, "en" for Latin letters without
    ideographs, else "zh"."""
    ideograph = latin = False
    for ch in text:
        c = ord(ch)
        if 0x3040 <= c <= 0x30FF:
            return "ja"
        if 0x3400 <= c <= 0x4DBF or 0x4E00 <= c <= 0x9FFF:
            ideograph = True
        if ("A" <= ch <= "Z") or ("a" <= ch <= "z"):
            latin = True
    return "en" if latin and not ideograph else "zh"


def token_label(category, language):
    labels = CATEGORY_LABELS.get(category, CATEGORY_LABELS["custom"])
    return labels[{"zh": 0, "ja": 1, "en": 2}.get(language, 0)]


def new_token(category, original, taken):
    """A token for `original` not in the set `taken` (which it joins)."""
    label = token_label(category, token_language(original))
    for _ in range(64):
        token = "[{}_{}]".format(label, "".join(secrets.choice(TOKEN_ALPHABET) for _ in range(4)))
        if token not in taken:
            taken.add(token)
            return token
    raise CliError("无法生成唯一脱敏代号", 1)


def parse_aliases(text):
    try:
        value = json.loads(text or "[]")
    except ValueError:
        return []
    return [a.strip() for a in value if isinstance(a, str) and a.strip()] if isinstance(value, list) else []


def load_entries(conn, case_id):
    """The case's map as dicts, in a stable order."""
    rows = conn.execute(
        "SELECT id, category, original_text, aliases_json, token, enabled, source, hit_count "
        "FROM case_redaction_entries WHERE case_id = ? ORDER BY created_at, id", (case_id,)).fetchall()
    return [{"id": r[0], "category": r[1], "original_text": r[2], "aliases": parse_aliases(r[3]), "token": r[4],
             "enabled": r[5] == 1, "source": r[6], "hit_count": r[7] or 0} for r in rows]


# Characters a reader does not see: a name with a zero-width space or a
# soft hyphen inside still reads as the name, so matching drops them.
IGNORABLE = "\u00ad\u200b\u200c\u200d\u2060\ufeff"
_IGNORABLE_RE = re.compile("[" + IGNORABLE + "]")


def without_ignorables(text):
    """`text` without the IGNORABLE characters (itself when it holds none)."""
    return _IGNORABLE_RE.sub("", text) if _IGNORABLE_RE.search(text) is not None else text


class _FoldTable(dict):
    """Code point -> its folded text (NFKC, then case folding; nothing for
    the IGNORABLE characters), filled as characters are met; str.translate
    reads it."""

    def __missing__(self, code):
        ch = chr(code)
        folded = self[code] = "" if ch in IGNORABLE else unicodedata.normalize("NFKC", ch).casefold()
        return folded


_FOLD_TABLE = _FoldTable()


def fold_with_map(text):
    """`text` folded for matching a name however it is written (letter
    case, full-width or other compatibility forms), one character at a
    time, and the map back: None when folded character i came from
    original character i, else a list giving, for each folded character,
    the index of the original character it came from."""
    if text.isascii():
        return text.lower(), None
    folded = text.translate(_FOLD_TABLE)
    # Only the IGNORABLE characters fold to nothing: without them, equal
    # lengths mean one for one.
    if len(folded) == len(text) and _IGNORABLE_RE.search(text) is None:
        return folded, None
    origin = []
    for i, ch in enumerate(text):
        origin.extend([i] * len(_FOLD_TABLE[ord(ch)]))
    return folded, origin


_CHANGING_BMP = None
# Characters looked at together by _changing_bmp before one by one.
_FOLD_SCAN_RUN = 128


def _changing_bmp():
    """Characters of the Basic Multilingual Plane whose folded form differs
    from them, with that form (worked out once: a few thousand)."""
    global _CHANGING_BMP
    if _CHANGING_BMP is None:
        changing = {}
        decomposition = unicodedata.decomposition
        is_normalized = unicodedata.is_normalized
        for low, high in ((0, 0xD800), (0xE000, 0x10000)):
            plane = array("I", range(low, high)).tobytes().decode("utf-32-le")
            for at in range(0, len(plane), _FOLD_SCAN_RUN):
                run = plane[at:at + _FOLD_SCAN_RUN]
                # A run that is its own NFKC form and case folding and holds
                # no IGNORABLE character holds no character that changes (one
                # that would is never part of an NFKC text, and case folding
                # goes character by character): the ideographs and syllables,
                # most of the plane, are passed over a run at a time.
                if is_normalized("NFKC", run) and run.casefold() == run and _IGNORABLE_RE.search(run) is None:
                    continue
                for ch in run:
                    # A character without a decomposition is its own NFKC
                    # form (a Hangul syllable, decomposed by rule, composes
                    # back), so only its case folding or being ignorable can
                    # change it: the normalisation is asked of the others
                    # alone.
                    if not decomposition(ch) and ch.casefold() == ch and ch not in IGNORABLE:
                        continue
                    folded = _FOLD_TABLE[ord(ch)]
                    if folded != ch:
                        changing[ch] = folded
        _CHANGING_BMP = changing
    return _CHANGING_BMP


def fold_text(text):
    """The folded form names are matched in (see fold_with_map)."""
    return fold_with_map(text or "")[0]


# What a text clipped to its length ends in ("…572,654.33北京星…": a
# timeline's title): the fragment of a name or number before it matches no
# term whole. A clip ends a text, a line or a table's cell; an ellipsis
# inside a line is the writer's own.
CLIP_MARK = "\u2026"
_CLIP_END_RE = re.compile(CLIP_MARK + r"(?=[ \t]*(?:\||\n|$))")
# A number: digits, an identity number's last an X.
_NUMBER_TERM_RE = re.compile(r"[0-9]{2,}x?")
# Two runs of digits one space apart.
_SPLIT_NUMBER_RE = re.compile(r"(?<![0-9A-Za-z])([0-9]{2,}) ([0-9]{2,}[Xx]?)(?![0-9A-Za-z])")


def clip_ends(text):
    """The offsets of the "…" that end a clipped text, line or cell."""
    return [m.start() for m in _CLIP_END_RE.finditer(text)] if CLIP_MARK in text else []


def _merged(spans, more):
    """`spans` and `more` ((start, end, term) each, in order) in order,
    those of `more` that overlap one of `spans` left out."""
    if not more:
        return spans
    out = list(spans)
    for sp in more:
        if all(sp[1] <= s or sp[0] >= e for s, e, _t in spans):
            out.append(sp)
    out.sort(key=lambda sp: sp[0])
    return out


class Redactor:
    """Replaces the originals and aliases of the enabled entries by their
    tokens in one pass: longest first, so a longer name is never cut by a
    shorter one, and a token written is never matched again. Matching
    ignores letter case and width ("JOHN SMITH", "Ｊｏｈｎ Ｓｍｉｔｈ"), on
    the folded text, and replaces the original characters it came from."""

    def __init__(self, entries):
        self.by_text = {}
        for e in entries:
            if not e.get("enabled", True):
                continue
            for term in [e["original_text"]] + list(e.get("aliases") or []):
                term = fold_text((term or "").strip()).strip()
                if term and term not in self.by_text:
                    self.by_text[term] = e["token"]
        self.terms = sorted(self.by_text, key=len, reverse=True)
        self._re = re.compile("|".join(re.escape(t) for t in self.terms)) if self.terms else None
        # Text without a character that folds into the terms' own
        # characters (most text: "，" folds to "," but no name holds one)
        # reads the same folded or not, and is matched as it is.
        term_chars = self.term_chars = set("".join(self.terms))
        relevant = "".join(re.escape(ch) for ch, folded in _changing_bmp().items() if set(folded) <= term_chars) \
            if self.terms else ""
        self._needs_fold = re.compile("[" + relevant + "\U00010000-\U0010FFFF]")
        # The numbers among the terms, for a number a space splits.
        self._numbers = any(_NUMBER_TERM_RE.fullmatch(t) for t in self.terms)
        self._prefixes = None
        self.replacements = 0
        self.tokens_used = set()

    def _spans(self, text, clips=()):
        """(start, end, term) of every original or alias in `text`, in
        order and apart, as offsets of `text` itself: also the fragment a
        clip left before each "…" at the offsets `clips`, and a number
        split by one space whose digits are a term."""
        if not text or self._re is None:
            return []
        if self._needs_fold.search(text) is None:
            out = [(m.start(), m.end(), m.group(0)) for m in self._re.finditer(text)]
        else:
            folded, origin = fold_with_map(text)
            out, at = [], 0
            for m in self._re.finditer(folded):
                if origin is None:
                    start, end = m.start(), m.end()
                else:
                    # Whole original characters: a match that begins or ends
                    # inside one character's folded form takes all of it.
                    start, end = origin[m.start()], origin[m.end() - 1] + 1
                start = max(start, at)
                if start >= end:
                    continue
                out.append((start, end, m.group(0)))
                at = end
        if self._numbers and " " in text:
            out = _merged(out, self._split_numbers(text))
        for clip in clips:
            out = self._with_clip(out, text, clip)
        return out

    def _split_numbers(self, text):
        """(start, end, term) of the numbers of the terms `text` writes
        with one space inside ("62220202000 99988877"): what a line end
        broke in text imported before wrapped lines were joined."""
        out = []
        for m in _SPLIT_NUMBER_RE.finditer(narrowed(text)):
            term = (m.group(1) + m.group(2)).lower()
            if term in self.by_text:
                out.append((m.start(), m.end(), term))
        return out

    def clip_fragment(self, head):
        """(length, term) of the fragment of a term that ends `head`, the
        text before a clip's "…" ("…余额北京星" of 北京星河贸易有限公司,
        "账户6222020200012345" of a longer account): two characters at the
        least, every digit of a number. The longest term it begins wins, so
        the clipped digits of an account are that account even where an
        earlier map made them an entry. None when no such fragment ends
        `head`, or when a whole name does (it is matched as it is)."""
        if self._re is None or len(head) < 2:
            return None
        if self._prefixes is None:
            prefixes = {}
            for term in self.terms:
                for k in range(2, len(term)):
                    prefixes.setdefault(term[:k], term)
            self._prefixes = prefixes
            self._longest = max(map(len, self.terms))
        folded = fold_text(head[-self._longest:])
        for k in range(min(len(folded), self._longest - 1), 1, -1):
            fragment = folded[-k:]
            digits = fragment[0].isascii() and fragment[0].isalnum()
            if digits and k < len(folded) and folded[-k - 1].isascii() and folded[-k - 1].isalnum():
                continue
            if fragment in self.by_text and not _NUMBER_TERM_RE.fullmatch(fragment):
                return None
            term = self._prefixes.get(fragment)
            if term is not None:
                # Back to the characters of `head` the fragment holds.
                start = len(head)
                while start > 0 and len(fold_text(head[start - 1:])) <= k:
                    start -= 1
                return len(head) - start, term
        return None

    def _with_clip(self, spans, text, clip):
        """`spans` with the fragment before the "…" at `clip` as the term
        it begins: the terms it holds give way to it, one running into it
        from before keeps it."""
        found = self.clip_fragment(text[max(0, clip - SEAM_REACH):clip])
        if found is None:
            return spans
        start = clip - found[0]
        if any(s < start < e for s, e, _t in spans):
            return spans
        return _merged([sp for sp in spans if not start <= sp[0] < clip], [(start, clip, found[1])])

    def redact(self, text):
        spans = self._spans(text, clip_ends(text or ""))
        if not spans:
            return text or ""
        out, at = [], 0
        for start, end, term in spans:
            out.append(text[at:start])
            out.append(self._swap(term))
            at = end
        out.append(text[at:])
        return "".join(out)

    def redact_clipped(self, text, source):
        """`text`, which a clip cut from `source` (the text then "…"),
        redacted as `source` is: a term the clip cut stands as its token
        whole. Any other `text` is redacted as it is."""
        text, source = text or "", source or ""
        cut = len(text) - 1
        if cut <= 0 or not text.endswith(CLIP_MARK) or len(source) <= cut or not source.startswith(text[:cut]):
            return self.redact(text)
        out, at = [], 0
        for start, end, term in self._spans(source, clip_ends(source)):
            if start >= cut:
                break
            out.append(source[at:start])
            out.append(self._swap(term))
            at = end
        out.append(source[at:cut])
        return "".join(out) + CLIP_MARK

    def redact_blocks(self, texts):
        """Redacts the blocks of one page read in order, an original that
        runs over a line break included (from one line of a block into
        the next, or from one block into the next): its token stands where
        it begins, and the rest of it leaves the lines it ran into."""
        owners, lines = [], []
        for i, text in enumerate(texts):
            for line in (text or "").split("\n"):
                owners.append(i)
                lines.append(line)
        joined = "".join(lines)
        clips = []
        if CLIP_MARK in joined:
            lo = 0
            for line in lines:
                lo += len(line)
                kept = line.rstrip(" \t")
                if kept.endswith(CLIP_MARK):
                    clips.append(lo - (len(line) - len(kept)) - 1)
        spans = self._spans(joined, clips)
        if not spans:
            return [t or "" for t in texts]
        redacted, lo, k = [], 0, 0
        for line in lines:
            hi = lo + len(line)
            pieces, at = [], lo
            while k < len(spans) and spans[k][0] < hi:
                start, end, term = spans[k]
                if start >= at:
                    pieces.append(joined[at:start])
                    pieces.append(self._swap(term))
                at = max(at, min(end, hi))
                if end > hi:
                    break
                k += 1
            pieces.append(joined[at:hi])
            redacted.append("".join(pieces))
            lo = hi
        out = [[] for _ in texts]
        for i, line in zip(owners, redacted):
            out[i].append(line)
        return ["\n".join(parts) for parts in out]

    def _swap(self, term):
        token = self.by_text[term]
        self.replacements += 1
        self.tokens_used.add(token)
        return token

    def _fold_for_search(self, text):
        """`text` with only the characters that can fold into a term
        folded: it matches the terms exactly where the wholly folded text
        does (no offsets kept)."""
        if self._needs_fold.search(text) is None:
            return text
        return self._needs_fold.sub(lambda m: _FOLD_TABLE[ord(m.group(0))], text)

    def contains(self, text):
        """Whether an original or alias stands in `text`, as folded (tokens
        included)."""
        return self._re is not None and bool(text) and self._re.search(self._fold_for_search(text)) is not None

    def survivors(self, text):
        """How many originals or aliases still stand in `text`, tokens left
        aside (a short original may be part of a label)."""
        if not self.contains(text):
            return 0
        return len(self._re.findall(self._fold_for_search(mask_tokens(text))))


class Restorer:
    """Turns tokens back into the text they stand for: exact with square
    brackets, approximate (fuzzy) when the brackets were dropped or turned
    into 【】; token-shaped text with no entry is reported, left as it is."""

    def __init__(self, entries):
        self.by_token = {e["token"]: e["original_text"] for e in entries}
        self.exact = 0
        self.fuzzy = 0
        self.restored = []
        self.unresolved = []

    def replacement(self, m):
        """The original for the TOKEN_RE match `m`, counted; None (and
        listed as unresolved) when no entry holds the token."""
        token = "[{}]".format(m.group("core"))
        original = self.by_token.get(token)
        if original is None:
            if token not in self.unresolved:
                self.unresolved.append(token)
            return None
        if m.group("open") == "[" and m.group("close") == "]":
            self.exact += 1
        else:
            self.fuzzy += 1
        if token not in self.restored:
            self.restored.append(token)
        return original

    def restore(self, text):
        def swap(m):
            original = self.replacement(m)
            return m.group(0) if original is None else original
        return TOKEN_RE.sub(swap, text or "")


# ---------------------------------------------------------------------------
# What a bundle must hide. The scan maps what these finders report and the
# leak check runs the same finders again over the written output, so
# whatever the scan could have found and a bundle still shows fails the
# export instead of leaving in clear.

# Full-width digits, letters X and hyphen read as their ASCII forms, one
# character for one, so positions found in the narrowed text hold in the
# original.
_NARROW = {0xFF10 + d: 0x30 + d for d in range(10)}
_NARROW.update({0xFF38: ord("X"), 0xFF58: ord("x"), 0xFF0D: ord("-"), 0xFF0B: ord("+"), 0x3000: ord(" ")})
_WIDE = re.compile("[" + "".join(chr(c) for c in sorted(_NARROW)) + "]")


def narrowed(text):
    """`text` with the full-width forms of _NARROW read as ASCII (the text
    itself when it holds none: a search is cheaper than a translation)."""
    return text.translate(_NARROW) if _WIDE.search(text) is not None else text


_ID_RE = re.compile(r"(?<![0-9A-Za-z])[1-9]\d{5}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[0-9Xx]"
                    r"(?![0-9A-Za-z])")
# A unified social credit code (an organisation's identity number), checked
# by its last character.
_CREDIT_ALPHABET = "0123456789ABCDEFGHJKLMNPQRTUWXY"
_CREDIT_RE = re.compile(r"(?<![0-9A-Za-z])[159Y][1-9][0-9]{6}[0-9A-HJ-NPQRTUWXY]{10}(?![0-9A-Za-z])")
# A code the text itself calls an identity number, whatever its check
# character says: a typing slip or a scan reading "0" as "O" must not leave
# it in clear.
_ID_LABELS = (r"(?:统一社会信用代码|社会信用代码|信用代码|组织机构代码|营业执照号码|营业执照号|注册号|"
              r"公民身份号码|身份证号码|身份证号|身份证|证件号码|证件号)[：:\s]*")
# Its characters may be grouped by single spaces or dashes ("310115 19800506
# 1234"): one number all the same.
_LABELLED_ID_RE = re.compile(_ID_LABELS + r"(?P<code>(?<![0-9A-Za-z])[0-9A-Za-z](?:[ -]?[0-9A-Za-z]){14,19}"
                             r"(?![0-9A-Za-z]))")
# An identity number written in groups, found by its check digit.
_GROUPED_ID_RE = re.compile(r"(?<![0-9A-Za-z])[1-9](?:[ -]?\d){16}[ -]?[0-9Xx](?![0-9A-Za-z])")
# What a number the text calls an identity number leaves when only part of
# it was replaced: digits between its label and a token.
ID_FRAGMENT_RE = re.compile(_ID_LABELS + r"(?:[0-9Xx]{2,}[ -]?\u0000|\u0000[ -]?[0-9Xx]{2,}(?![0-9A-Za-z年月日号元]))")
# A mobile number as people write it: "+86 138 1234 5678", "138-1234-5678".
_MOBILE_RE = re.compile(r"(?<![0-9A-Za-z+])(?:\+?86[ -]?)?1[3-9]\d(?:[ -]?\d{4}){2}(?![0-9A-Za-z])")
_LANDLINE_RE = re.compile(r"(?<![0-9A-Za-z])[(（]?0\d{2,3}[)）-]\d{7,8}(?![0-9A-Za-z])")
# Bank card and account numbers: Chinese account numbers run from 12 to 25
# digits and only cards carry a check digit, so length decides; runs
# written in groups of four count too. Decimals and dates-with-time are no
# accounts.
_ACCOUNT_RE = re.compile(r"(?<![0-9A-Za-z.])(?:\d{4}(?:[ -]\d{4}){2,6}(?:[ -]\d{1,4})?|\d{12,30})"
                         r"(?![0-9A-Za-z]|\.\d)")
_EMAIL_RE = re.compile(r"(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}")
_PLATE_RE = re.compile(r"(?<![A-Za-z0-9])[京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼]"
                       r"[A-HJ-NP-Z][·・ ]?(?=[A-HJ-NP-Z0-9]{0,5}\d)[A-HJ-NP-Z0-9]{5,6}(?![A-Za-z0-9])")
_CASE_NO_RE = LazyPattern(r"[（(]\d{4}[）)][\u4e00-\u9fff]{1,4}\d{0,6}[\u4e00-\u9fff]{1,6}\d{1,6}号")
_ADDRESS_RE = LazyPattern(
    r"(?:[\u4e00-\u9fff]{2,7}(?:省|自治区))?[\u4e00-\u9fff]{2,8}?(?:市|州|盟)[\u4e00-\u9fff]{1,8}?(?:区|县|旗|市)"
    r"[\u4e00-\u9fff0-9]{0,14}?(?:大街|大道|路|街|道|巷|弄|村|里|胡同)[0-9一二三四五六七八九十百零〇-]+号"
    r"(?:[0-9A-Za-z一二三四五六七八九十-]{0,6}(?:号楼|号院|栋|幢|座|单元|层|楼|室|号|院))*")
# Words that lead into an address and are never part of it ("住北京市…").
_ADDRESS_LEAD = re.compile(r"^.*?(?:住所地|经常居住地|户籍所在地|户籍地|现住址|现居住|现住|住址|住所|家住|居住于|居住|"
                           r"地址|住|位于|坐落于|地处|族|于|在|至|往)[：:]?(?=.{6})")


# What every match of a pattern of sensitive_findings holds: any digit
# (\d, as the patterns read it) for the numbers, plates and case numbers; a
# character of every identity label; a city's or county's ending for an
# address (which also holds "号").
_ANY_DIGIT = re.compile(r"\d")
_ID_LABEL_HINT = re.compile("[号码证]")
_ADDRESS_HINT = re.compile("[市州盟]")


# How far after its start a match of _ADDRESS_RE holds its city's ending:
# a province of 7 characters and "自治区", then 8 characters at most.
_ADDRESS_REACH = 7 + 3 + 8


def _addresses(text):
    """The matches of _ADDRESS_RE in `text`, as finditer gives them, tried
    only at the starts within reach of a city's or county's ending: the
    pattern, which looks neither behind nor at the text's ends, costs much
    at every ideograph of a long text."""
    at = 0
    while True:
        # The first ending a match starting at `at` or later can hold.
        hint = _ADDRESS_HINT.search(text, at + 2)
        if hint is None:
            return
        q = hint.start()
        # A match starting before q - _ADDRESS_REACH would hold an ending
        # before q; one starting after q - 2 holds a later one.
        for start in range(max(at, q - _ADDRESS_REACH), q - 1):
            m = _ADDRESS_RE.match(text, start)
            if m is not None:
                yield m
                at = m.end()
                break
        else:
            at = q - 1


def id_check_ok(number):
    weights = (7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2)
    total = sum(int(number[i]) * weights[i] for i in range(17))
    return "10X98765432"[total % 11] == number[17].upper()


def credit_code_ok(code):
    weights = (1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28)
    total = sum(_CREDIT_ALPHABET.index(code[i]) * weights[i] for i in range(17))
    return _CREDIT_ALPHABET[(31 - total % 31) % 31] == code[17]


def _is_timestamp(digits):
    """A date with a time of day ("20230115093012", with milliseconds):
    statements print these, and they are no account."""
    if len(digits) not in (14, 17):
        return False
    y, mo, d, h, mi, s = (int(digits[i:j]) for i, j in ((0, 4), (4, 6), (6, 8), (8, 10), (10, 12), (12, 14)))
    return 1900 <= y <= 2100 and 1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 60


# Digits a PDF's text layer spaced one by one ("1 9 8 0 年", "2 7 号"),
# with the space after the last before an ideograph or bracket.
_SPACED_DIGITS = LazyPattern(r"(?<![0-9])(?:[0-9] )+[0-9Xx](?![0-9])(?: (?=[\u4e00-\u9fff）)]))?")


def _squeezed(text):
    """`text` with the IGNORABLE characters and the spaces of digits spaced
    one by one taken out, and the map back (None when nothing was taken
    out): origin[i] is the index in `text` of character i of the result."""
    if _IGNORABLE_RE.search(text) is not None:
        kept = [i for i, ch in enumerate(text) if ch not in IGNORABLE]
        inner, inner_origin = _squeezed("".join(text[i] for i in kept))
        return inner, [kept[i] for i in (inner_origin if inner_origin is not None else range(len(inner)))]
    if _SPACED_DIGITS.search(text) is None:
        return text, None
    out, origin, at = [], [], 0
    for m in _SPACED_DIGITS.finditer(text):
        out.append(text[at:m.start()])
        origin.extend(range(at, m.start()))
        for i in range(m.start(), m.end()):
            if text[i] != " ":
                out.append(text[i])
                origin.append(i)
        at = m.end()
    out.append(text[at:])
    origin.extend(range(at, len(text)))
    return "".join(out), origin


def _address_trimmed(text):
    m = _ADDRESS_LEAD.match(text)
    return text[m.end():] if m else text


# A text this long is read in stretches of whole lines (see _finding_lines).
_LONG_TEXT = 4096
# What every finding holds (see sensitive_findings): a digit, "@", "号" (an
# address, most identity labels) or one of the identity labels without it,
# the characters squeezing takes out allowed between their characters.
_FINDING_HINT = re.compile(r"[\d@号]|" + "|".join(("[" + IGNORABLE + "]*").join(word)
                                                  for word in ("信用代码", "组织机构代码", "身份证")))
# The characters those begin with, searched for first (faster).
_FINDING_HINT_START = re.compile(r"[\d@号信组身]")
# Every identity label ends in 码, 号 or 证, and only what may stand between
# a label and its number ([：:\s]*, with the characters squeezing takes out)
# can run from one line into the next: a line break in such a run after such
# a character may lie inside a finding.
_GAP = "[：:\\s" + IGNORABLE + "]*"
_LABEL_GAP_BREAK = re.compile("[码号证]" + _GAP + "\n" + _GAP)
# Stretches closer than this are read as one (fewer calls; the same findings).
_STRETCH_GAP = 256


def _finding_lines(text):
    """(start, end) of the stretches of `text` that hold what a finding
    holds, in order: whole lines each, cut only at a line break no finding
    runs over (one after an identity label's run of colons and blanks is
    kept inside). No pattern of sensitive_findings matches a line break but
    in that run, its looks around read a line break as they read a text's
    end, and what holds none of _FINDING_HINT is found nothing in: the
    findings of the stretches, in order, are those of the text."""
    joined = set()
    if "码" in text or "号" in text or "证" in text:
        for m in _LABEL_GAP_BREAK.finditer(text):
            at = text.find("\n", m.start(), m.end())
            while at >= 0:
                joined.add(at)
                at = text.find("\n", at + 1, m.end())
    out = []
    search, match, find, rfind = _FINDING_HINT_START.search, _FINDING_HINT.match, text.find, text.rfind
    pos = 0
    while True:
        hint = search(text, pos)
        if hint is None:
            return out
        if match(text, hint.start()) is None:
            pos = hint.start() + 1
            continue
        start = rfind("\n", 0, hint.start()) + 1
        while start > 0 and start - 1 in joined:
            start = rfind("\n", 0, start - 1) + 1
        end = find("\n", hint.start())
        while end in joined:
            end = find("\n", end + 1)
        if end < 0:
            end = len(text)
        if out and start <= out[-1][1] + _STRETCH_GAP:
            out[-1] = (out[-1][0], end)
        else:
            out.append((start, end))
        pos = end + 1


def sensitive_findings(text, forks=False):
    """(category, canonical, surface) of every identity (persons' and
    organisations' credit codes), phone, account,
    e-mail, licence plate, case-number and address pattern in `text`, in
    order: `surface` is the text as written, `canonical` the form an entry
    holds (digits without their separators, an address without the word
    leading into it). A stretch claimed by one pattern is not read again
    by another (a phone inside an account is part of the account).
    `forks`: a long text may be read in forked processes (see in_forks)."""
    if not text:
        return []
    if len(text) > _LONG_TEXT and "\n" in text:
        # A long text (a whole bundle) is mostly lines without a digit:
        # the patterns read only the lines that can hold a finding.
        stretches = [text[start:end] for start, end in _finding_lines(text)]
        shares = fork_shares(sum(map(len, stretches))) if forks else 1
        step = -(-len(stretches) // shares) or 1
        out = []
        for _fn, found in in_forks([(_stretch_findings, stretches[k:k + step])
                                    for k in range(0, len(stretches), step)]):
            out.extend(found)
        return out
    return _findings(text)


def _stretch_findings(stretches):
    out = []
    for text in stretches:
        out.extend(_findings(text))
    return out


def _findings(text):
    """sensitive_findings of `text` read whole."""
    # A pattern is only run where what every one of its matches holds is
    # there: a digit for the numbers, "@" for an e-mail address, a word of
    # its label for a labelled identity number, "号" and a city's ending for
    # an address. Most text holds none of them, and skipping a pattern that
    # cannot match changes nothing found. (Squeezing takes out only spaces
    # and characters a reader does not see: what it holds stays.)
    narrow = narrowed(text)
    digits = _ANY_DIGIT.search(narrow) is not None
    labelled = _ID_LABEL_HINT.search(narrow) is not None
    if not digits and not labelled and "@" not in narrow:
        return []
    narrow, origin = _squeezed(narrow)
    taken = []
    found = []

    def free(start, end):
        return all(end <= s or start >= e for s, e in taken)

    def add(category, canonical, start, end):
        if origin is not None:
            start, end = origin[start], origin[end - 1] + 1
        if free(start, end):
            taken.append((start, end))
            found.append((start, category, canonical, text[start:end]))

    if digits:
        for m in _ID_RE.finditer(narrow):
            if id_check_ok(m.group(0)):
                add("id_number", m.group(0).upper(), m.start(), m.end())
        for m in _GROUPED_ID_RE.finditer(narrow):
            code = re.sub(r"[ -]", "", m.group(0))
            if _ID_RE.fullmatch(code) and id_check_ok(code):
                add("id_number", code.upper(), m.start(), m.end())
        for m in _CREDIT_RE.finditer(narrow):
            if credit_code_ok(m.group(0)):
                add("id_number", m.group(0), m.start(), m.end())
    if labelled:
        for m in _LABELLED_ID_RE.finditer(narrow):
            add("id_number", re.sub(r"[ -]", "", m.group("code")).upper(), m.start("code"), m.end("code"))
    if "@" in narrow:
        for m in _EMAIL_RE.finditer(narrow):
            add("account_id", m.group(0).lower(), m.start(), m.end())
    if digits:
        for m in _ACCOUNT_RE.finditer(narrow):
            code = re.sub(r"[ -]", "", m.group(0))
            if 12 <= len(code) <= 30 and not _is_timestamp(code):
                add("bank_account", code, m.start(), m.end())
        for m in _MOBILE_RE.finditer(narrow):
            add("phone", re.sub(r"[^0-9]", "", m.group(0))[-11:], m.start(), m.end())
        for m in _LANDLINE_RE.finditer(narrow):
            add("phone", m.group(0).strip("()（）"), m.start(), m.end())
        for m in _PLATE_RE.finditer(narrow):
            add("custom", re.sub(r"[·・ ]", "", m.group(0)), m.start(), m.end())
        for m in _CASE_NO_RE.finditer(narrow):
            add("case_number", m.group(0), m.start(), m.end())
    if "号" in narrow:
        for m in _addresses(narrow):
            address = _address_trimmed(m.group(0))
            start = m.end() - len(address)
            add("address", address, start, m.end())
    found.sort()
    return [(c, canonical, surface) for _s, c, canonical, surface in found]


# "尾号 0123": the last digits of an account the text names.
_ACCOUNT_TAIL_RE = re.compile(r"尾号(?:为|是)?[：: \t　]*(?P<digits>[0-9]{3,6})(?![0-9])")


def account_tails(text, accounts):
    """(category, account, as written) of each "尾号 0123" in `text` whose
    digits end one of `accounts` (digits alone): the words and the digits
    are one more way of writing that account, replaced together, so the
    digits alone ("0123" in a date) are never taken."""
    out = []
    for m in _ACCOUNT_TAIL_RE.finditer(narrowed(text or "")):
        for account in accounts:
            if account.endswith(m.group("digits")):
                out.append(("bank_account", account, text[m.start():m.end()]))
                break
    return out


def pattern_findings(text):
    """(category, text) of every pattern of sensitive_findings, as written."""
    return [(c, surface) for c, _canonical, surface in sensitive_findings(text)]


# Names. Persons are found where the text says who they are: after a
# party's or a signatory's role and a colon ("委托诉讼代理人：王某"), after
# the court's roles ("审 判 长  王某", spaced as judgments print them),
# and in the name columns of tables; organisations by their legal form
# ("…有限公司", "…律师事务所").

_PARTY_ROLES = sorted((
    "原审原告", "原审被告", "原审第三人", "反诉原告", "反诉被告", "被上诉人", "上诉人", "被申请人", "申请执行人",
    "被执行人", "申请人", "第三人", "原告", "被告人", "被告", "被害人", "犯罪嫌疑人", "甲方", "乙方", "丙方",
    "出借人", "借款人", "贷款人", "担保人", "保证人", "抵押人", "债权人", "债务人", "委托人", "受托人", "出租人",
    "承租人", "买受人", "出卖人", "收款人", "付款人", "收款方", "付款方", "户名", "账户名", "开户名", "持卡人",
    "法定代表人", "法定代理人", "负责人", "委托诉讼代理人", "委托代理人", "诉讼代理人", "代理人", "辩护人",
    "证人", "鉴定人", "经办人", "联系人", "签字人", "签收人", "见证人", "代表人", "姓名", "签名", "签字",
    "当事人", "投保人", "被保险人", "受益人", "股东", "监护人", "被监护人", "具状人", "代书人", "答辩人",
    "起诉人", "报案人", "举报人", "承办人", "审批人", "记录人", "制表人"), key=len, reverse=True)
_COURT_ROLES = ("代理审判员", "人民陪审员", "审判长", "审判员", "陪审员", "书记员", "法官助理", "速录员", "执行员",
                "执行法官", "仲裁员", "首席仲裁员", "记录人")
_SURNAMES = set(
    "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜"
    "崔钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤常温康施文"
    "牛樊葛邢安齐易乔伍庞颜倪庄聂章鲁岳翟殷詹申欧耿关兰焦俞左柳甘祝包宁尚符舒阮柯纪梅童凌毕单季裴霍涂成苗谷盛"
    "曲翁冉骆蓝路游辛靳管柴蒙鲍华喻祁蒲房滕屈饶解牟艾尤阳时穆农司卓古吉缪简车项连芦麦褚娄窦戚岑景党宫费卜冷晏"
    "席卫米柏宗瞿桂全佟应臧闵苟邬边卞姬师和仇栾隋商刁沙荣巫寇桑郎甄丛仲虞敖巩明佘池查麻苑迟邝官封谈匡鞠惠荆乐"
    "冀郁胥南班储原栗燕楚鄢劳谌奚皮粟冼蔺楼盘满闻位厉伊仝区郜海阚花权强帅屠豆朴盖练廉禹井祖漆巴丰支卿国狄平"
    "计索宣晋相初门云容敬来扈晁芮都普阙浦戈伏鹿薄邸雍辜羊阿乌母裘亓修邰赫杭况那宿鲜印逯隆茹诸战慕危玉银亢嵇公"
    "哈湛宾戎勾茅利於呼居揭干但尉冶斯元束檀衣信展阴昝智幸奉植衡富尧闭由")
_COMPOUND_SURNAMES = ("欧阳", "司马", "上官", "诸葛", "东方", "皇甫", "尉迟", "公孙", "慕容", "长孙", "宇文", "司徒",
                      "令狐", "夏侯", "端木", "独孤", "南宫", "西门", "申屠", "轩辕", "呼延", "澹台", "公冶", "太史")
# Endings that follow a name in running text and are never part of it.
_NAME_VERBS = ("出庭", "到庭", "作证", "陈述", "证实", "证明", "表示", "认可", "确认", "签字", "签名", "同意", "诉称",
               "辩称", "述称", "称", "说", "认为", "提出", "主张", "提交", "收到", "借款", "还款", "支付", "转账")
_NAME_TAILS = ("出庭", "到庭", "作证", "证实", "证明", "表示", "认可", "确认", "收到", "借款", "还款", "支付", "转账",
               "说", "诉称", "辩称", "述称", "陈述", "认为", "同意", "不服", "提出", "主张", "提交", "签字", "签名", "称",
               "向", "与", "和", "及", "等", "系", "为", "已", "均", "即", "的", "在", "于", "将", "对", "把", "因",
               "共同", "之", "律师", "先生", "女士", "法官")
# Provinces and large cities, the usual first words of a registered name.
_ORG_PLACES = tuple(
    "中国 北京 天津 上海 重庆 河北 山西 辽宁 吉林 黑龙江 江苏 浙江 安徽 福建 江西 山东 河南 湖北 湖南 广东 海南 四川 贵州 "
    "云南 陕西 甘肃 青海 台湾 内蒙古 广西 西藏 宁夏 新疆 香港 澳门 广州 深圳 杭州 南京 武汉 成都 西安 苏州 郑州 长沙 沈阳 "
    "青岛 宁波 东莞 佛山 合肥 济南 大连 厦门 福州 昆明 哈尔滨 长春 石家庄 南昌 贵阳 南宁 太原 兰州 乌鲁木齐 呼和浩特 无锡 "
    "温州 珠海 烟台 常州 徐州 惠州 中山 嘉兴 绍兴 台州 金华 泉州 潍坊 唐山 保定 洛阳 襄阳 宜昌 芜湖 海口 三亚".split())
# Places that read like a surname and a given name ("南京", "温州").
_PLACES = {"南京", "温州", "常州", "常德", "邵阳", "汤阳", "武汉", "武昌", "高雄", "金华", "景德", "乐山", "于都",
           "江门", "江阴", "江都", "石家", "贺州", "韶关", "孟州", "宁波", "宁夏", "安庆", "安阳", "吉林", "黄山", "黄冈",
           "华阴", "林芝", "邯郸", "申城", "杭州", "潘家", "黎川", "梅州", "柳州", "桂林", "包头", "丹东", "钟祥", "钱塘",
           "房县", "沙市", "海口", "海宁", "海门", "东莞", "东营", "洪湖", "淮安", "许昌", "昆山", "昆明", "吴江"}
_NOT_NAMES = {"本院", "原告", "被告", "双方", "对方", "上述", "本案", "法院", "某某", "无", "不详", "同上", "其他",
              "本人", "公司", "银行", "男", "女", "汉族", "签字", "签名", "盖章", "日期", "姓名", "名称"}

ORG_FORMS = ("有限责任公司", "股份有限公司", "股份合作公司", "有限公司", "集团公司", "公司", "律师事务所",
              "会计师事务所", "事务所", "专业合作社", "合作社", "研究院", "研究所", "商行", "经营部", "门市部",
              "工作室", "合伙企业", "个体工商户")
_ORG_RE = LazyPattern(r"[\u4e00-\u9fffA-Za-z0-9（）()]{2,40}?(?:" + "|".join(ORG_FORMS) + ")")
_ORG_MORE = LazyPattern(r"(?:有限责任公司|股份有限公司|有限公司|[（(]有限合伙[）)])|"
                        r"[\u4e00-\u9fff]{1,10}?(?:分公司|子公司|支公司|分所|办事处|分行|支行|营业部)")
_ORG_LEAD_WORDS = tuple(sorted(tuple(_PARTY_ROLES) + ("原审", "案外人", "对方", "本案", "涉案", "案涉", "委托"),
                               key=len, reverse=True))
_ORG_LEAD_CHARS = "与和及向由在于是系为经对将给从同跟至到自被即把让且或并、"
_ORG_NOT_CORES = ("本", "该", "贵", "其", "我", "你", "他", "她", "此", "上述", "各", "某", "子", "分", "总", "母",
                  "原", "新", "前", "两", "一家", "这家", "那家", "该家")
_NAME_COLUMN = re.compile(r"户名|姓名|名称|收款人|付款人|收款方|付款方|交易对手|对方$|对方名|当事人|借款人|出借人|"
                          r"经办人|签字人|客户|持卡人|联系人|证人")
_NOT_NAME_COLUMN = re.compile(r"账号|帐号|卡号|开户行|银行|网点|机构|代码|编号|号码|日期|时间|金额|余额|摘要|用途|"
                              r"备注|地址|电话|币种|行号")


def _role_pattern(role):
    return r"\s*".join(re.escape(ch) for ch in role)


_CJK_NAME = r"(?:[\u4e00-\u9fff]{1,6}[·•][\u4e00-\u9fff]{1,8}|[\u4e00-\u9fff]{2,5})"
_PARTY_NAME_RE = LazyPattern(
    r"(?:" + "|".join(re.escape(r) for r in _PARTY_ROLES) + r")(?:[（(][^）)\n]{1,15}[）)])*[ \t　]*[：:][ \t　]*"
    r"(?P<name>" + _CJK_NAME + r")(?=[，,。；;、：:\s（(）)]|$|" + "|".join(_NAME_VERBS) + ")")
_COURT_NAME_RE = LazyPattern(
    r"(?:^|(?<=[\s　，,。;；：:]))(?:" + "|".join(_role_pattern(r) for r in sorted(_COURT_ROLES, key=len, reverse=True))
    + r")[ \t　]*[：:]?[ \t　]*(?P<name>" + _CJK_NAME + r")(?=[，,。；;\s（(]|$)")
# A name right after a party's role in running text ("证人黄志强出庭作证",
# "原告周建华诉称"): without a colon the name's end is where a verb, a
# bracket or a comma begins, and a candidate holding words of the sentence
# is no name.
_PROSE_ROLES = ("委托诉讼代理人", "法定代表人", "被上诉人", "被申请人", "申请执行人", "被执行人", "上诉人", "申请人",
                "第三人", "被告人", "被害人", "原告", "被告", "证人", "鉴定人", "见证人", "案外人", "出借人", "借款人",
                "担保人", "保证人", "具状人", "答辩人", "代理人", "辩护人")
_PROSE_NAME_RE = LazyPattern(
    r"(?:" + "|".join(re.escape(r) for r in sorted(_PROSE_ROLES, key=len, reverse=True)) + r")"
    r"(?P<name>[\u4e00-\u9fff]{2,4}?)(?=[，,。；;、（(]|出庭|到庭|作证|诉称|辩称|述称|陈述|证实|提交|负担|承担|偿还|归还|向|与|于|称)")
_NOT_IN_PROSE_NAME = set("某方告诉称认向与于的在庭证言人员未已对将以此当本该其")
_PERSON_CELL_RE = LazyPattern(r"^" + _CJK_NAME + r"$")
# Judgments pad a two-character name to the width of three ("审判员　李　娜").
_SPACED_COURT_NAME_RE = LazyPattern(
    r"(?:^|(?<=[\s　，,。;；：:]))(?:" + "|".join(_role_pattern(r) for r in sorted(_COURT_ROLES, key=len, reverse=True))
    + r")[ \t　]*[：:]?[ \t　]*(?P<name>[\u4e00-\u9fff][ 　]{1,2}[\u4e00-\u9fff])(?=[\s，,。；;]|$)")


def name_spellings(text):
    """(name, as written) of the names `text` writes with spaces inside
    (the court's padded two-character names), for the map's aliases."""
    out = []
    text = without_ignorables(text or "")
    # Every such name holds a space, narrow or wide.
    if " " not in text and "　" not in text:
        return out
    for m in _SPACED_COURT_NAME_RE.finditer(text):
        surface = m.group("name")
        person = person_name(re.sub(r"[ 　]", "", surface))
        if person:
            out.append((person, surface))
    return out


# Words that open what a person does or how ("被告李娜曾于…", "李娜又称",
# "李娜均认可"), as the party rules read them after a name. Several also
# end given names (曾, 由, 从), so one is cut off only where the case knows
# the person the rest names.
AFTER_NAME_CHARS = "曾于已在向与和及将把被对从为因由等均都又再仍即便"


def known_person(name, known):
    """The person of `known` (names) that `name` is with one of
    AFTER_NAME_CHARS after it ("李娜曾" when 李娜 is known), else `name`:
    a three-character name no shorter known person begins stays whole."""
    if len(name) > 2 and name[-1] in AFTER_NAME_CHARS and name[:-1] in known:
        return name[:-1]
    return name


def _surname_ok(name):
    return name[:2] in _COMPOUND_SURNAMES or name[0] in _SURNAMES or "·" in name or "•" in name


def person_name(text):
    """`text` as a person's name when it reads as one (a known surname,
    two to five characters, trailing words that follow a name cut off),
    else None."""
    name = text.strip().strip("：:，,。")
    changed = True
    while changed and len(name) > 2:
        changed = False
        for tail in _NAME_TAILS:
            if name.endswith(tail) and len(name) - len(tail) >= 2:
                name = name[:-len(tail)]
                changed = True
                break
    if not _PERSON_CELL_RE.match(name) or name in _NOT_NAMES or not _surname_ok(name):
        return None
    if len(name) > 4 and "·" not in name and "•" not in name and name[:2] not in _COMPOUND_SURNAMES:
        return None
    return name


def org_name(text):
    """`text` as an organisation's name with the words that lead into it
    ("被告", "与", "向") taken off, else None."""
    # "本公司与该公司": the lazy match runs over a short form into the next.
    # "小李（即李四）向…公司": a bracket then a word leading on ends what
    # came before.
    name = re.split(r"(?:公司|事务所|合作社)[与和及、]|[）)][" + _ORG_LEAD_CHARS + "]", text.strip())[-1]
    changed = True
    while changed:
        changed = False
        for word in _ORG_LEAD_WORDS:
            if name.startswith(word) and len(name) - len(word) >= 4:
                name = name[len(word):].lstrip("：: 　")
                changed = True
                break
        if name and name[0] in _ORG_LEAD_CHARS and len(name) >= 5:
            name = name[1:]
            changed = True
    # "…的往来款经北京…公司": most names begin with their place; running
    # text before a place is not part of the name.
    for i in range(1, max(1, len(name) - 5)):
        if name[i - 1] not in "（(" and name.startswith(_ORG_PLACES, i) and not name.startswith(_ORG_PLACES):
            name = name[i:]
            break
    # "马静欣与重庆…公司", "张三诉恒远公司": a person's name and a word
    # joining two parties.
    for i, ch in enumerate(name[:7]):
        if i >= 2 and ch in "与和及同向跟给对诉" and name[:i] not in _PLACES and person_name(name[:i]) == name[:i] \
                and len(name) - i - 1 >= 4:
            name = name[i + 1:]
            break
    form = next((f for f in ORG_FORMS if name.endswith(f)), None)
    core = name[:-len(form)] if form else name
    if len(core) < 2 or core.startswith(_ORG_NOT_CORES) and len(core) <= 3:
        return None
    return name


# The legal forms the others end in: every match of _ORG_RE holds one.
_ORG_FORM_CORES = re.compile("公司|事务所|合作社|研究院|研究所|商行|经营部|门市部|工作室|合伙企业|个体工商户")
# How far before the first such core a match of _ORG_RE can begin: its 40
# name characters, and the longest form's characters before its core
# ("股份有限公司" before "公司").
_ORG_REACH = 40 + max(f.find(core) for f in ORG_FORMS for core in _ORG_FORM_CORES.findall(f))


def _orgs_in(text):
    out = []
    at = 0
    while True:
        # Where no legal form follows, no name is searched for: the match
        # found from the first form's reach back is the one found from `at`
        # (the pattern looks neither behind nor at the text's start).
        core = _ORG_FORM_CORES.search(text, at)
        if core is None:
            return out
        m = _ORG_RE.search(text, max(at, core.start() - _ORG_REACH))
        if m is None:
            return out
        end = m.end()
        more = _ORG_MORE.match(text, end)
        while more:
            end = more.end()
            more = _ORG_MORE.match(text, end)
        name = org_name(text[m.start():end])
        if name:
            out.append(("org", name))
        at = end


# Table columns of identity numbers: their cells are hidden whatever their
# check characters say.
_ID_COLUMN = re.compile(r"证件号|证件号码|身份证|信用代码|组织机构代码|注册号")
_ID_CELL = re.compile(r"[0-9A-Za-z]{15,20}")


class NameColumns:
    """Which columns of a document's tables hold names and identity
    numbers, carried from the table holding the header row to the tables
    after it (a spreadsheet's later pages have no header of their own)."""

    def __init__(self):
        self.by_doc = {}

    def findings(self, doc_id, text):
        out = []
        lines = [line for line in text.split("\n") if line.strip()]
        if not lines or "\t" not in text:
            return out
        header = lines[0].split("\t")
        names = [i for i, h in enumerate(header)
                 if h.strip() and _NAME_COLUMN.search(h) and not _NOT_NAME_COLUMN.search(h)
                 and not re.search(r"\d", h)]
        ids = [i for i, h in enumerate(header) if _ID_COLUMN.search(h) and not re.search(r"\d", h)]
        if names or ids:
            self.by_doc[doc_id] = (len(header), names, ids)
            rows = lines[1:]
        else:
            rows = lines
        width, columns, id_columns = self.by_doc.get(doc_id, (0, [], []))
        for line in rows:
            cells = line.split("\t")
            for i in id_columns:
                code = re.sub(r"[\s-]", "", cells[i]) if i < len(cells) else ""
                if _ID_CELL.fullmatch(code):
                    out.append(("id_number", code.upper()))
            for i in columns:
                if i < len(cells):
                    cell = cells[i].strip()
                    if not cell:
                        continue
                    person = person_name(cell)
                    if person:
                        out.append(("person", person))
        return out


def name_findings(text, doc_id=None, columns=None):
    """(category, name) of the persons and organisations `text` names:
    after roles, in the name columns of its tables (`columns` carries them
    across a document's blocks), and by their legal form."""
    if not text:
        return []
    text = without_ignorables(text)
    out = []
    # A name after a party's role stands after a colon.
    for m in _PARTY_NAME_RE.finditer(text) if ":" in text or "：" in text else ():
        name = m.group("name")
        if _ORG_RE.match(text, m.start("name")):
            continue
        person = person_name(name)
        if person:
            out.append(("person", person))
    for m in _PROSE_NAME_RE.finditer(text):
        if not _NOT_IN_PROSE_NAME.intersection(m.group("name")):
            person = person_name(m.group("name"))
            if person:
                out.append(("person", person))
    for m in _COURT_NAME_RE.finditer(text):
        person = person_name(m.group("name"))
        if person:
            out.append(("person", person))
    out.extend(("person", name) for name, _surface in name_spellings(text))
    if columns is not None:
        out.extend(columns.findings(doc_id, text))
    out.extend(_orgs_in(text))
    return out


def residual_warnings(text):
    """The warnings for what no check fails on: map data in the bundle. The
    numbers left in clear are the leak check's (LeakCheck)."""
    out = []
    if '"original_text"' in text:
        out.append("导出内容中含有脱敏对照表数据")
    return out


class LeakCheck:
    """The proof a written bundle is clean: every enabled entry's original
    and aliases, every name and number the case's texts and records hold
    (`terms`: (category, text)), and every pattern of sensitive_findings
    are searched in the output text, tokens left aside. What the lawyer
    chose to keep in clear (the disabled entries, `kept_entries`) does not
    count there: count() returns {category: hits}, and kept() tells what
    of that choice the text still shows in clear."""

    def __init__(self, entries, terms, kept_entries=(), forks=False):
        # Whether a long text's patterns may be read in forked processes.
        self.forks = forks
        # Folded text of a disabled entry -> (its category, its entry's index).
        self.kept_of = {}
        for n, e in enumerate(kept_entries):
            for t in [e["original_text"]] + list(e.get("aliases") or []):
                folded = fold_text((t or "").strip()).strip()
                if folded:
                    self.kept_of.setdefault(folded, (e["category"], n))
        self.allowed = set(self.kept_of)
        self.kept_matcher = Redactor([{"original_text": t, "token": t} for t in self.kept_of])
        by_category = []
        for e in entries:
            if e.get("enabled", True):
                for t in [e["original_text"]] + list(e.get("aliases") or []):
                    by_category.append((e["category"], t))
        by_category.extend(terms)
        self.category_of = {}
        for category, t in by_category:
            folded = fold_text((t or "").strip()).strip()
            if not folded or folded in self.allowed:
                continue
            # The same digits read as an account where nothing labels them
            # and as an identity number where the text calls them one: named
            # as the scan maps them, an identity number.
            if folded not in self.category_of or (
                    category == "id_number" and self.category_of[folded] == "bank_account"):
                self.category_of[folded] = category
        self.matcher = Redactor([{"original_text": t, "token": t} for t in self.category_of])
        self.accounts = {re.sub(r"[^0-9]", "", t) for t, c in self.category_of.items() if c == "bank_account"}

    def count(self, text, masked=None):
        """`masked`: mask_tokens(text), when it is at hand."""
        counts = {}
        masked = mask_tokens(text) if masked is None else masked
        # What a clip left of a name or a number before its "…": spent
        # here, so the patterns below do not count a clipped number again.
        for clip in reversed(clip_ends(masked)):
            found = self.matcher.clip_fragment(masked[max(0, clip - SEAM_REACH):clip])
            if found is not None:
                category = self.category_of[found[1]]
                counts[category] = counts.get(category, 0) + 1
                masked = masked[:clip - found[0]] + "\u0000" + masked[clip:]
        # Digits of an identity number left beside the token that replaced
        # the rest of it.
        for _m in ID_FRAGMENT_RE.finditer(narrowed(masked)):
            counts["id_number"] = counts.get("id_number", 0) + 1
        # A name or an address wrapped over a line break stands in neither
        # line: each break is read again with the lines on both sides.
        for term in self.across_lines(masked):
            category = self.category_of[term]
            counts[category] = counts.get(category, 0) + 1
        if self.matcher._re is not None and masked:
            # One pass of the names over the folded text (as contains,
            # findall and sub read it).
            folded = self.matcher._fold_for_search(masked)
            pieces, at = [], 0
            for m in self.matcher._re.finditer(folded):
                category = self.category_of[m.group(0)]
                counts[category] = counts.get(category, 0) + 1
                pieces.append(folded[at:m.start()])
                pieces.append("\u0000")
                at = m.end()
            if pieces:
                # What the names matched is spent; the patterns read the rest.
                pieces.append(folded[at:])
                masked = "".join(pieces)
        # A number a line end broke in two, as text imported before wrapped
        # lines were joined whole still holds it: spent here too, so the
        # grouped patterns below do not count it again.
        spans = broken_numbers(masked, self.accounts, self.category_of)
        for category, _start, _end in spans:
            counts[category] = counts.get(category, 0) + 1
        for _category, start, end in reversed(spans):
            masked = masked[:start] + "\u0000" + masked[end:]
        for category, canonical, surface in sensitive_findings(masked, self.forks):
            if fold_text(canonical) in self.allowed or fold_text(surface).strip() in self.allowed:
                continue
            counts[category] = counts.get(category, 0) + 1
        return counts

    def kept(self, text, masked=None):
        """({category: hits}, {index of a disabled entry}) of the texts of
        disabled entries `text` still shows in clear, tokens left aside
        (`masked`: mask_tokens(text), when it is at hand)."""
        counts, entries = {}, set()
        if self.kept_matcher._re is None:
            # No entry is disabled: nothing to look for.
            return counts, entries
        masked = mask_tokens(text) if masked is None else masked
        if self.kept_matcher.contains(masked):
            for term in self.kept_matcher._re.findall(self.kept_matcher._fold_for_search(masked)):
                category, n = self.kept_of[term]
                counts[category] = counts.get(category, 0) + 1
                entries.add(n)
        return counts, entries

    def across_lines(self, masked):
        """The terms that run from one non-empty line into the next."""
        if self.matcher._re is None:
            return []
        lines = [self.matcher._fold_for_search(line) for line in masked.split("\n") if line.strip()]
        # A term over the break holds the last character of the one line
        # and the first of the next.
        chars = self.matcher.term_chars
        return [m.group(0) for head, tail in zip(lines, lines[1:]) if head[-1:] in chars and tail[:1] in chars
                for m in crossing_the_seam(self.matcher._re, head, tail)]


# Texts this large (characters read) are read in forked processes, in about
# this many shares: only by the command-line jobs (scan, export), never by
# a server that holds threads.
FORK_FROM_CHARS = 2_000_000
FORKS = 4
# A case of this many blocks (about as many characters) has them read in a
# process of their own too, while the one that asked goes on.
FORK_FROM_BLOCKS = 20_000


def fork_shares(size):
    """How many processes read `size` characters: one for a small case, or
    where the system cannot fork."""
    if size < FORK_FROM_CHARS or not hasattr(os, "fork"):
        return 1
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(FORKS, cores))


def reads_apart(blocks):
    """Whether a case of `blocks` blocks is read in a forked process of its
    own (FORK_FROM_BLOCKS) while the one that asked goes on."""
    return blocks >= FORK_FROM_BLOCKS and fork_shares(FORK_FROM_CHARS) > 1


def in_forks(jobs, meanwhile=None):
    """[(fn, fn(arg)) for fn, arg in jobs], each job but the first run in a
    forked process that hands its answer back through a pipe, the first
    here. With `meanwhile` (a function of no argument), every job forks
    and `meanwhile` runs here in the meantime. A job whose process fails
    to answer is run here: the answers are the same either way. If
    `meanwhile` raises, the processes are ended before it goes on."""
    if len(jobs) <= 1 and meanwhile is None:
        return [(fn, fn(arg)) for fn, arg in jobs]
    forked = jobs if meanwhile is not None else jobs[1:]
    children = []
    try:
        for fn, arg in forked:
            try:
                read_end, write_end = os.pipe()
                pid = os.fork()
            except OSError:
                children.append((None, None))
                continue
            if pid == 0:
                # The child: only its answer, then out without the parent's
                # clean-up (its database connection, its buffered output).
                code = 1
                try:
                    os.close(read_end)
                    data = pickle.dumps(fn(arg), protocol=pickle.HIGHEST_PROTOCOL)
                    with os.fdopen(write_end, "wb") as f:
                        f.write(data)
                    code = 0
                finally:
                    os._exit(code)
            os.close(write_end)
            children.append((pid, read_end))
        if meanwhile is not None:
            out = []
            meanwhile()
        else:
            out = [(jobs[0][0], jobs[0][0](jobs[0][1]))]
    except BaseException:
        for pid, read_end in children:
            if pid is not None:
                os.close(read_end)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        raise
    for (fn, arg), (pid, read_end) in zip(forked, children):
        answer = None
        if pid is not None:
            with os.fdopen(read_end, "rb") as f:
                data = f.read()
            _pid, status = os.waitpid(pid, 0)
            if status == 0:
                try:
                    answer = (pickle.loads(data),)
                except Exception:
                    answer = None
        out.append((fn, answer[0] if answer is not None else fn(arg)))
    return out


# A number broken by one break: digits (an identity number's last may be
# an X), one space or one line break, digits; 15 digits at the least (an
# identity number's shortest form), fewer are as likely two figures.
_DIGIT_RUN_RE = re.compile(r"[0-9]+[Xx]?")
_NUMBER_BREAKS = frozenset((" ", "\n", "\r\n"))
# What such a number holds: a digit, a break, a digit (full-width ones too).
BROKEN_HINT = re.compile(r"[0-9０-９](?: |\r?\n)[0-9０-９]")
BROKEN_NUMBER_MIN_DIGITS = 15
# The words right before such a number that say what it is.
_LABEL_REACH = 16
_ID_LABEL_BEFORE_RE = re.compile(_ID_LABELS + r"$")
_ACCOUNT_LABEL_BEFORE_RE = re.compile(r"(?:银行卡号|银行卡|银行账号|银行账户|卡号|账号|账户|帐号|帐户)[：:\s]*$")


def _ascii_alnum(ch):
    return ch.isascii() and ch.isalnum()


def broken_numbers(text, accounts, terms=()):
    """(category, start, end) of each number in `text` cut by one space or
    one line break ("1101011979 04041234", "62220202000\\n99988877") whose
    digits are a valid identity number, one of `accounts` (digits alone),
    or that the words before it call an identity number or an account; one
    across a line break that `terms` (folded) already hold is left to the
    reading of line breaks. Other figures side by side are no number."""
    if BROKEN_HINT.search(text) is None:
        return []
    narrow = text.translate(_NARROW)
    runs = list(_DIGIT_RUN_RE.finditer(narrow))
    out = []
    for a, b in zip(runs, runs[1:]):
        gap = narrow[a.end():b.start()]
        if gap not in _NUMBER_BREAKS or not a.group()[-1].isdigit():
            continue
        if (a.start() > 0 and _ascii_alnum(narrow[a.start() - 1])) or (
                b.end() < len(narrow) and _ascii_alnum(narrow[b.end()])):
            continue
        digits = a.group() + b.group()
        if len(digits) < BROKEN_NUMBER_MIN_DIGITS or (out and out[-1][2] > a.start()):
            continue
        if gap == "\n" and fold_text(digits) in terms:
            continue
        before = narrow[max(0, a.start() - _LABEL_REACH):a.start()]
        if (_ID_RE.fullmatch(digits) and id_check_ok(digits)) or (
                len(digits) <= 20 and _ID_LABEL_BEFORE_RE.search(before)):
            out.append(("id_number", a.start(), b.end()))
        elif digits in accounts or _ACCOUNT_LABEL_BEFORE_RE.search(before):
            out.append(("bank_account", a.start(), b.end()))
    return out


def crossing_the_seam(pattern, head, tail, reach=SEAM_REACH):
    """The matches of `pattern` in the end of `head` run on into the start
    of `tail` that hold characters of both: what a line break hid."""
    head, tail = head[-reach:], tail[:reach]
    cut = len(head)
    return [m for m in pattern.finditer(head + tail) if m.start() < cut < m.end()]


def describe_counts(counts):
    """"3 处人物、1 处银行账号": how many of which kind, in the labels of
    the map, most first."""
    order = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    return "、".join("{} 处{}".format(n, token_label(c, "zh")) for c, n in order)


# ---------------------------------------------------------------------------
# Files.

# A map file is read this far for the mark of map data.
_MAP_FILE_READ_BYTES = 64 * 1024 * 1024
MAP_DATA_MARK = b'"original_text"'


def _folder_files(folder):
    """The names of the regular files of `folder` (links and hidden
    temporary files left aside)."""
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return []
    return [n for n in names if not n.startswith(".") and os.path.isfile(os.path.join(folder, n))
            and not os.path.islink(os.path.join(folder, n))]


def map_files_in(folder):
    """The files of `folder` that hold redaction-map data (a map backup,
    whatever its name): what must never lie beside a redacted bundle."""
    out = []
    for name in _folder_files(folder):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                if MAP_DATA_MARK in f.read(_MAP_FILE_READ_BYTES):
                    out.append(name)
        except OSError:
            continue
    return out


def holds_redacted_export(folder):
    """Whether `folder` holds a redacted bundle: a file its export manifest
    marks as one, or (bundles written before the mark) a listed Markdown
    or Word file of ours that carries tokens."""
    try:
        with open(os.path.join(folder, MANIFEST_NAME), "rb") as f:
            listed = json.loads(f.read().decode("utf-8")).get("exports")
    except (OSError, ValueError, AttributeError):
        return False
    if not isinstance(listed, dict):
        return False
    for name, entry in listed.items():
        path = os.path.join(folder, str(name))
        if not os.path.isfile(path):
            continue
        if isinstance(entry, dict) and entry.get("redacted") is True:
            return True
        if name.endswith((".md", ".docx")):
            try:
                with open(path, "rb") as f:
                    data = f.read(_MAP_FILE_READ_BYTES)
                if name.endswith(".docx"):
                    from core.redact_export import docx_text
                    data = docx_text(data).encode("utf-8")
            except (OSError, ValueError, zipfile.BadZipFile):
                continue
            if TOKEN_RE.search(data.decode("utf-8", "replace")):
                return True
    return False


def refuse_link(path):
    if os.path.islink(path):
        raise CliError("输出路径是符号链接，已拒绝: {}".format(path), 2)


def absolute_output(text):
    if not text or not text.strip():
        raise CliError("输出路径不能为空", 2)
    return os.path.abspath(text)
