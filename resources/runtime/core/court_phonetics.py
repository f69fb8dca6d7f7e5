"""The live worker's hotword correction: a case's terms (names of parties,
places, companies) written back in their exact form wherever the recogniser
produced them in another letter case, or in other Chinese characters of the
same Mandarin reading (a sound-alike). Its own module so the reading table
and the matching rules stay out of the worker's protocol."""

import bz2
import os
import threading
import unicodedata

# The Unicode Han database's readings (Debian package unicode-data), plain or
# compressed; without either, only the letter case is corrected.
READINGS_FILES = (
    "/usr/share/unicode/Unihan_Readings.txt",
    "/usr/share/unicode/Unihan_Readings.txt.bz2",
)
# The fields that give a character's modern Mandarin readings: the most
# common one(s), and those of the 2013 standard dictionary. kHanyuPinyin is
# left out: its rare and classical readings would make unrelated characters
# sound alike.
READING_FIELDS = ("kMandarin", "kTGHZ2013")
# A sound-alike is only looked for where the hotword has at least this many
# Chinese characters: one character would match common words everywhere.
MIN_SOUND_ALIKE_CHARS = 2

_lock = threading.Lock()
_readings = None


def _is_han(ch):
    code = ord(ch)
    return (0x3400 <= code <= 0x4DBF or 0x4E00 <= code <= 0x9FFF or 0xF900 <= code <= 0xFAFF
            or 0x20000 <= code <= 0x3134F)


def _parse_readings(lines):
    """Returns {character: frozenset of toned readings} from the lines of a
    Unihan readings file."""
    table = {}
    for line in lines:
        if not line.startswith("U+"):
            continue
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 3 or parts[1] not in READING_FIELDS:
            continue
        try:
            ch = chr(int(parts[0][2:], 16))
        except ValueError:
            continue
        found = set()
        for word in parts[2].split():
            # kTGHZ2013 entries are "page.position:reading[,reading]".
            word = word.rsplit(":", 1)[-1]
            for reading in word.split(","):
                reading = unicodedata.normalize("NFC", reading.strip().lower())
                if reading:
                    found.add(reading)
        if found:
            table[ch] = table.get(ch, frozenset()) | frozenset(found)
    return table


def load_readings(paths=READINGS_FILES):
    """Returns the reading table from the first file of `paths` that reads,
    or an empty table when none does."""
    for path in paths:
        if not os.path.isfile(path):
            continue
        try:
            if path.endswith(".bz2"):
                with bz2.open(path, "rt", encoding="utf-8") as f:
                    return _parse_readings(f)
            with open(path, encoding="utf-8") as f:
                return _parse_readings(f)
        except (OSError, EOFError, ValueError):
            continue
    return {}


def readings():
    """Returns the process's reading table, read once on first use."""
    global _readings
    with _lock:
        if _readings is None:
            _readings = load_readings()
        return _readings


def warm_up(hotwords):
    """Reads the reading table on a thread of its own when a hotword has
    Chinese characters, so the first utterance does not wait for it."""
    if _readings is None and any(_is_han(c) for w in hotwords if w for c in w):
        threading.Thread(target=readings, name="hotword-readings", daemon=True).start()


def _case_fold(text, hotwords):
    for word in hotwords:
        if not word:
            continue
        lower_word = word.lower()
        at = text.lower().find(lower_word)
        while at >= 0:
            text = text[:at] + word + text[at + len(word):]
            at = text.lower().find(lower_word, at + len(word))
    return text


def _sounds_alike(window, word, table):
    """Whether every character of `window` is the hotword's own (letters in
    any case) or a Chinese character sharing a reading with it."""
    for heard, meant in zip(window, word):
        if heard == meant or heard.lower() == meant.lower():
            continue
        if not _is_han(heard) or not _is_han(meant):
            return False
        a = table.get(heard)
        b = table.get(meant)
        if not a or not b or not (a & b):
            return False
    return True


def _sound_alikes(text, hotwords, table):
    # Longer hotwords first: "李四公司" wins over "李四" where both fit.
    words = sorted({w for w in hotwords if w and sum(_is_han(c) for c in w) >= MIN_SOUND_ALIKE_CHARS},
                   key=len, reverse=True)
    if not words:
        return text
    out = []
    i = 0
    while i < len(text):
        for word in words:
            window = text[i:i + len(word)]
            if len(window) == len(word) and window != word and _sounds_alike(window, word, table):
                out.append(word)
                i += len(word)
                break
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def apply_hotwords(text, hotwords, table=None):
    """Returns `text` with every occurrence of a hotword, compared without
    regard to case, replaced by the hotword as the lawyer typed it, and every
    run of Chinese characters that reads as a hotword of two or more of them
    (each character the same, or one of the same toned reading) replaced by
    the hotword. `table` is the reading table (tests); none: the system's."""
    text = _case_fold(text, hotwords)
    if not any(_is_han(c) for w in hotwords if w for c in w):
        return text
    table = readings() if table is None else table
    if not table:
        return text
    return _sound_alikes(text, hotwords, table)
