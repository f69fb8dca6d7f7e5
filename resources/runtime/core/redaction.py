"""The case's reversible redaction: the token rule, the one replacement of
sensitive text by tokens (shared with the MCP server's redacted answers),
the way back from tokens to text, the leak check, and the file writing the
redaction subcommands share (temporary name then rename, the folder's
export manifest).

A token is "[{label}_{code}]": the label names the category in the script of
the original, the code is four letters of TOKEN_ALPHABET; the back end makes
the tokens of manual entries by the same rule.
"""

import errno
import fcntl
import hashlib
import json
import os
import re
import secrets
import tempfile
import unicodedata

from core.common import CliError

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

_ALL_LABELS = sorted({label for labels in CATEGORY_LABELS.values() for label in labels}, key=len, reverse=True)
_CODE = "[{}]{{4}}".format(re.escape(TOKEN_ALPHABET))
# A token, with its brackets where they survived: "[人物_AB23]", "人物_AB23",
# "【人物_AB23】" or one bracket alone. The code must end there.
TOKEN_RE = re.compile(
    r"(?P<open>[\[【])?(?P<core>(?<![0-9A-Za-z_])(?:{})_{})(?![0-9A-Za-z_])(?P<close>[\]】])?".format(
        "|".join(re.escape(label) for label in _ALL_LABELS), _CODE))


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


class _FoldTable(dict):
    """Code point -> its folded text (NFKC, then case folding), filled as
    characters are met; str.translate reads it."""

    def __missing__(self, code):
        folded = self[code] = unicodedata.normalize("NFKC", chr(code)).casefold()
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
    # No character folds to nothing, so equal lengths mean one for one.
    if len(folded) == len(text):
        return folded, None
    origin = []
    for i, ch in enumerate(text):
        origin.extend([i] * len(_FOLD_TABLE[ord(ch)]))
    return folded, origin


_CHANGING_BMP = None


def _changing_bmp():
    """Characters of the Basic Multilingual Plane whose folded form differs
    from them, with that form (worked out once: a few thousand)."""
    global _CHANGING_BMP
    if _CHANGING_BMP is None:
        changing = {}
        for code in range(0x10000):
            if 0xD800 <= code <= 0xDFFF:
                continue
            ch = chr(code)
            folded = _FOLD_TABLE[code]
            if folded != ch:
                changing[ch] = folded
        _CHANGING_BMP = changing
    return _CHANGING_BMP


def fold_text(text):
    """The folded form names are matched in (see fold_with_map)."""
    return fold_with_map(text or "")[0]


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
        term_chars = set("".join(self.terms))
        relevant = "".join(re.escape(ch) for ch, folded in _changing_bmp().items() if set(folded) <= term_chars) \
            if self.terms else ""
        self._needs_fold = re.compile("[" + relevant + "\U00010000-\U0010FFFF]")
        self.replacements = 0
        self.tokens_used = set()

    def redact(self, text):
        if not text or self._re is None:
            return text or ""
        if self._needs_fold.search(text) is None:
            return self._re.sub(self._swap, text)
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
            out.append(text[at:start])
            out.append(self._swap(m))
            at = end
        if not out:
            return text
        out.append(text[at:])
        return "".join(out)

    def _swap(self, m):
        token = self.by_text[m.group(0)]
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
        return len(self._re.findall(self._fold_for_search(TOKEN_RE.sub("\u0000", text))))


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

    def restore(self, text):
        def swap(m):
            token = "[{}]".format(m.group("core"))
            original = self.by_token.get(token)
            if original is None:
                if token not in self.unresolved:
                    self.unresolved.append(token)
                return m.group(0)
            if m.group("open") == "[" and m.group("close") == "]":
                self.exact += 1
            else:
                self.fuzzy += 1
            if token not in self.restored:
                self.restored.append(token)
            return original
        return TOKEN_RE.sub(swap, text or "")


# ---------------------------------------------------------------------------
# Patterns: what the scan looks for and what the leak check warns about.

_ID_RE = re.compile(r"(?<![0-9A-Za-z])[1-9]\d{5}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[0-9Xx]"
                    r"(?![0-9A-Za-z])")
_PHONE_RE = re.compile(r"(?<!\d)1[3-9]\d{9}(?!\d)")
_ACCOUNT_RE = re.compile(r"(?<![0-9A-Za-z])\d{16,19}(?![0-9A-Za-z])")
_CASE_NO_RE = re.compile(r"[（(]\d{4}[）)][\u4e00-\u9fff]{1,4}\d{0,6}[\u4e00-\u9fff]{1,6}\d{1,6}号")
_ADDRESS_RE = re.compile(
    r"[\u4e00-\u9fff]{2,7}(?:省|自治区|市)[\u4e00-\u9fff]{1,8}(?:市|区|县|旗)[\u4e00-\u9fff0-9]{0,12}?"
    r"(?:路|街|道|巷|弄|村)[0-9一二三四五六七八九十百零〇]+号")


def id_check_ok(number):
    weights = (7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2)
    total = sum(int(number[i]) * weights[i] for i in range(17))
    return "10X98765432"[total % 11] == number[17].upper()


def luhn_ok(number):
    total = 0
    for i, ch in enumerate(reversed(number)):
        d = int(ch)
        if i % 2:
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return total % 10 == 0


def pattern_findings(text):
    """(category, text) of every identity, phone, account, case-number and
    address pattern in `text`, in order."""
    found = []
    for m in _ID_RE.finditer(text):
        if id_check_ok(m.group(0)):
            found.append(("id_number", m.group(0).upper()))
    for m in _PHONE_RE.finditer(text):
        found.append(("phone", m.group(0)))
    for m in _ACCOUNT_RE.finditer(text):
        if luhn_ok(m.group(0)) and not (len(m.group(0)) == 18 and _ID_RE.fullmatch(m.group(0))):
            found.append(("bank_account", m.group(0)))
    for m in _CASE_NO_RE.finditer(text):
        found.append(("case_number", m.group(0)))
    for m in _ADDRESS_RE.finditer(text):
        found.append(("address", m.group(0)))
    return found


_FULL_WIDTH = {0xFF10 + d: 0x30 + d for d in range(10)}
_FULL_WIDTH.update({0xFF38: ord("X"), 0xFF58: ord("x")})
# The leak check looks only at runs of eleven digits or more (ASCII or
# full-width): a plain character-class scan is far cheaper over a large
# bundle than the patterns themselves, which then run on each run with one
# character of context either side, so they decide exactly as over the whole.
_DIGIT_RUN_RE = re.compile("[0-9\uff10-\uff19]{11,}[0-9Xx\uff38\uff58]?")
_WIDE_RE = re.compile("[\uff10-\uff19\uff38\uff58]")


def residual_warnings(text):
    """The leak check's warnings for numbers left in clear (full-width
    digits count too) and map data in the bundle. The numbers themselves
    are never quoted."""
    ids = phones = 0
    for m in _DIGIT_RUN_RE.finditer(text):
        window = text[max(0, m.start() - 1):m.end() + 1]
        if _WIDE_RE.search(window):
            window = window.translate(_FULL_WIDTH)
        ids += sum(1 for x in _ID_RE.finditer(window) if id_check_ok(x.group(0)))
        phones += len(_PHONE_RE.findall(window))
    out = []
    if ids:
        out.append("发现 {} 处疑似身份证号未脱敏".format(ids))
    if phones:
        out.append("发现 {} 处疑似手机号未脱敏".format(phones))
    if '"original_text"' in text:
        out.append("导出内容中含有脱敏对照表数据")
    return out


# ---------------------------------------------------------------------------
# Files.

def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def temp_beside(path, mode=0o644):
    """A new file in the folder of `path`, created exclusively (never
    through a link) with `mode` from the start; returns (fd, temp path)."""
    folder = os.path.dirname(path) or "."
    for _ in range(100):
        tmp = os.path.join(folder, ".{}.{}.part".format(os.path.basename(path), secrets.token_hex(4)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), mode)
        except FileExistsError:
            continue
        os.fchmod(fd, mode)
        return fd, tmp
    raise CliError("无法创建临时文件: {}".format(folder), 1)


def write_new_file(path, data, mode=0o644):
    """Writes `data` under a temporary name beside `path`; returns the
    temporary path (the caller renames it once it has checked it)."""
    fd, tmp = temp_beside(path, mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        remove_quietly(tmp)
        raise
    return tmp


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def update_manifest(folder, change, mode=0o644):
    """Reads the export manifest of `folder`, lets `change` alter the dict
    and puts it back by a rename. Every writer goes through here holding an
    exclusive lock on the folder itself (the manifest is replaced, so it
    cannot carry the lock, and a lock file would be one more file in the
    lawyer's folder), so two exports into one folder at once never lose
    each other's entries."""
    path = os.path.join(folder, MANIFEST_NAME)
    lock = os.open(folder, os.O_RDONLY | os.O_CLOEXEC | getattr(os, "O_DIRECTORY", 0))
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
        except OSError as e:
            # Some network shares have no locks at all: writing unlocked
            # there beats failing an export that is already on disk.
            if e.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP, errno.ENOSYS):
                raise
        manifest = {}
        if os.path.isfile(path) and not os.path.islink(path):
            try:
                with open(path, "rb") as f:
                    manifest = json.loads(f.read().decode("utf-8"))
            except (OSError, ValueError):
                manifest = {}
        if not isinstance(manifest, dict):
            manifest = {}
        if not isinstance(manifest.get("exports"), dict):
            manifest["exports"] = {}
        change(manifest)
        data = json.dumps(manifest, ensure_ascii=False, indent=2, sort_keys=True).encode("utf-8")
        tmp = write_new_file(path, data, mode)
        os.replace(tmp, path)
    finally:
        os.close(lock)


def record_in_manifest(folder, names):
    """Adds the files `names` of `folder` with their digests to the folder's
    export manifest, so the import walk leaves our own exports out."""
    digests = {name: {"sha256": sha256_of(os.path.join(folder, name))} for name in names}
    update_manifest(folder, lambda manifest: manifest["exports"].update(digests))


def refuse_link(path):
    if os.path.islink(path):
        raise CliError("输出路径是符号链接，已拒绝: {}".format(path), 2)


def absolute_output(text):
    if not text or not text.strip():
        raise CliError("输出路径不能为空", 2)
    return os.path.abspath(text)
