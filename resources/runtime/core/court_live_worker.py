#!/usr/bin/python3
"""The live speech worker of court and meeting sessions.

Reads "KMPC" frames on standard input (audio, pause, speaker roles, utterance
reassignments, hotwords, end of session) and prints one JSON object per line
on standard output (ready, error, utterance, utterance_enriched). Two layers:
the protocol below, unchanged for every engine, and an engine of three stages
(voice activity, recogniser, voiceprint) chosen by `engine.json` in the
acoustic pack. Audio stays in memory: sample buffers are mutable objects that
are overwritten with zeros once used; nothing is written to disk.

    court_live_worker.py --acoustic-dir <pack> --db-path <db> --case-id <id>
        --session-mode court|meeting [--llm-base-url <url> --llm-model <m>]
"""

import array
import datetime
import json
import os
import sqlite3
import sys
import threading
import time

# Run as a script, Python puts core/ itself first on the path; the shared
# modules are imported as the package they are, from the vault root.
_VAULT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if sys.path and os.path.abspath(sys.path[0] or ".") == os.path.dirname(os.path.abspath(__file__)):
    sys.path[0] = _VAULT_ROOT
elif _VAULT_ROOT not in sys.path:
    sys.path.insert(0, _VAULT_ROOT)

from core.case_reading import open_case_db  # noqa: E402
from core.court_enrich import CaseEvidence, Enricher  # noqa: E402
from core.court_phonetics import apply_hotwords, warm_up  # noqa: E402
from core.court_speech import SAMPLE_RATE, load_engine_guarded, wipe  # noqa: E402

# Frame types; the back end writes exactly these (court_audio/live_frames.h).
FRAME_AUDIO = 1
FRAME_MIC_PAUSED = 2
FRAME_SPEAKER_ROLE = 4
FRAME_UTTERANCE_REASSIGN = 5
FRAME_HOTWORDS = 6
FRAME_END = 9
MAGIC = b"KMPC"
# A frame larger than this is not ours: the stream is abandoned.
MAX_PAYLOAD = 16 * 1024 * 1024

OPTIONS = ("--acoustic-dir", "--db-path", "--case-id", "--session-mode", "--llm-base-url", "--llm-model")
REQUIRED = ("--acoustic-dir", "--db-path", "--case-id", "--session-mode")
# How long the end of a session waits for corrections still under way, at
# most, and the time from the end frame by which the worker has ended (the
# back end kills it at 0.4 s).
ENRICH_DRAIN_S = 0.25
EXIT_BUDGET_S = 0.3
# The role category of a speaker nobody has named yet.
UNASSIGNED = "unassigned"


class UsageError(Exception):
    pass


def parse_argv(argv):
    """Strict option/value pairs: a value is never taken for an option, so a
    case id beginning with "-" is just a value."""
    if len(argv) % 2:
        raise UsageError("options come in pairs")
    opts = {}
    for i in range(0, len(argv), 2):
        name, value = argv[i], argv[i + 1]
        if name not in OPTIONS:
            raise UsageError("unknown option: " + name)
        if name in opts:
            raise UsageError("repeated option: " + name)
        opts[name] = value
    for name in REQUIRED:
        if name not in opts:
            raise UsageError("missing option: " + name)
    if opts["--session-mode"] not in ("court", "meeting"):
        raise UsageError("unknown session mode: " + opts["--session-mode"])
    return opts


class Output:
    """One JSON object per line, whole lines only, flushed at once."""

    def __init__(self, stream):
        self._stream = stream
        self._lock = threading.Lock()

    def emit(self, obj):
        line = json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self._lock:
            try:
                self._stream.write(line.encode("utf-8"))
                self._stream.flush()
            except (BrokenPipeError, OSError):
                pass

    def error(self, message):
        self.emit({"event": "error", "message": message})


def read_exact(stream, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = stream.readinto(view[got:])
        if not k:
            wipe(buf)
            return None
        got += k
    return buf


def read_frames(stream):
    """Yields (type, payload bytearray) until the end of input."""
    while True:
        header = read_exact(stream, 12)
        if header is None:
            return
        if header[:4] != MAGIC:
            raise ValueError("bad frame magic")
        ftype = header[4]
        length = int.from_bytes(header[8:12], "little")
        if length > MAX_PAYLOAD:
            raise ValueError("frame too large")
        payload = read_exact(stream, length) if length else bytearray()
        if payload is None:
            return
        yield ftype, payload


def load_case_hotwords(db_path, case_id):
    """The case's custom hotwords, read once; none when unreadable."""
    try:
        con = open_case_db(os.path.abspath(db_path), timeout=5)
        try:
            row = con.execute("SELECT custom_hotwords_json FROM cases WHERE id = ?", (case_id,)).fetchone()
        finally:
            con.close()
        words = json.loads(row[0]) if row and row[0] else []
        return [w for w in words if isinstance(w, str) and w.strip()]
    except (sqlite3.Error, ValueError, TypeError):
        return []


# ---------------------------------------------------------------------------
# The session


class Session:
    def __init__(self, opts, output, engine):
        self.output = output
        self.hotwords = load_case_hotwords(opts["--db-path"], opts["--case-id"])
        warm_up(self.hotwords)
        self.count = 0
        # The page keeps a line per id and ignores an id it already holds; a
        # restarted worker must not give the ids of the one before, so each
        # run's ids carry a tag of its own.
        self.run_tag = os.urandom(4).hex()
        self.engine = engine
        # Role category and label of each speaker, as the lawyer gave them.
        self.roles = {}
        self.enricher = None
        if "--llm-base-url" in opts and self.engine is not None:
            evidence = CaseEvidence(opts["--db-path"], opts["--case-id"])
            self.enricher = Enricher(opts["--llm-base-url"], opts.get("--llm-model", ""), output,
                                     mode=opts["--session-mode"], evidence=evidence)

    def on_audio(self, payload):
        samples = array.array("f")
        samples.frombytes(payload)
        wipe(payload)
        if sys.byteorder != "little":
            samples.byteswap()
        if self.engine is not None:
            self._segments(self.engine.vad.accept(samples))
        wipe(samples)

    def on_pause(self):
        if self.engine is not None:
            self._segments(self.engine.vad.flush())

    def on_control(self, ftype, payload):
        try:
            obj = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return
        if not isinstance(obj, dict):
            return
        if ftype == FRAME_SPEAKER_ROLE:
            speaker_id = obj.get("speaker_id")
            if isinstance(speaker_id, str) and speaker_id:
                self._set_role(speaker_id, obj)
        elif ftype == FRAME_UTTERANCE_REASSIGN and self.engine is not None:
            # The lawyer's correction teaches the voiceprint: that voice is
            # the target speaker's from now on.
            utterance_id, target = obj.get("utterance_id"), obj.get("target_speaker_id")
            if isinstance(utterance_id, str) and isinstance(target, str) and target:
                if target not in self.roles:
                    self._set_role(target, obj)
                self.engine.reassign(utterance_id, target)
                self._merged(target)
        elif ftype == FRAME_HOTWORDS:
            words = obj.get("custom_hotwords")
            if isinstance(words, list):
                self.hotwords = [w for w in words if isinstance(w, str) and w.strip()]
                warm_up(self.hotwords)

    def finish(self, ended_at=None):
        """The last segment, then the corrections under way for what is left
        of the exit budget after the end frame (the back end kills the
        worker 0.4 s after it)."""
        if self.engine is not None:
            self._segments(self.engine.vad.flush())
        if self.enricher is not None:
            left = ENRICH_DRAIN_S if ended_at is None else ended_at + EXIT_BUDGET_S - time.monotonic()
            if left > 0:
                self.enricher.drain(min(left, ENRICH_DRAIN_S))

    def _segments(self, segments):
        try:
            for start, samples in segments:
                self._segment(start, samples)
        finally:
            for _, samples in segments:
                wipe(samples)

    def _segment(self, start, samples):
        try:
            text, speaker_id, cluster, unit = self.engine.transcribe(samples)
        finally:
            wipe(samples)
        if not text:
            return
        text = apply_hotwords(text, self.hotwords)
        self.count += 1
        utterance_id = "utt_%s_%d" % (self.run_tag, self.count)
        self.engine.remember(utterance_id, speaker_id, unit)
        self.output.emit({
            "event": "utterance",
            "utterance_id": utterance_id,
            "speaker_id": speaker_id,
            "text": text,
            "offset_sec": round(start / SAMPLE_RATE, 3),
            "wall_clock": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "cluster_index": cluster,
        })
        if self.enricher is not None:
            own_side = self.roles.get(speaker_id, ("", ""))[0] == "our_side"
            self.enricher.submit(utterance_id, text, self.hotwords, own_side)

    def _set_role(self, speaker_id, obj):
        """The role the lawyer gave a speaker; one without a category
        (unassigned again) is no role."""
        role, label = _text(obj.get("role_category")).strip(), _text(obj.get("label"))
        if role and role != UNASSIGNED:
            self.roles[speaker_id] = (role, label)
        else:
            self.roles.pop(speaker_id, None)

    def _merged(self, around):
        """Tells the page of speakers the voiceprint merged after a
        reassignment to `around`: their lines move to the speaker kept, which
        keeps the role the lawyer gave either. Two speakers the lawyer gave
        different roles stay apart."""
        for source, into in self.engine.merges(around, named=dict(self.roles)):
            role, label = self.roles.get(into) or self.roles.get(source) or (UNASSIGNED, "")
            self.roles.pop(source, None)
            if role != UNASSIGNED:
                self.roles[into] = (role, label)
            self.output.emit({"event": "speakers_merged", "from_speaker_id": source, "into_speaker_id": into,
                              "role_category": role, "label": label})


def _text(value):
    return value if isinstance(value, str) else ""


def main(argv):
    output = Output(sys.stdout.buffer)
    try:
        opts = parse_argv(argv)
    except UsageError as e:
        output.error("语音工作进程参数错误: %s" % e)
        opts = None
    session = None
    if opts:
        engine, failure = load_engine_guarded(opts["--acoustic-dir"])
        if failure is not None:
            output.error("本地语音引擎加载失败 (%s): %s" % (failure.stage, failure.reason))
        session = Session(opts, output, engine)
        if engine is not None:
            output.emit({"event": "ready"})
    # The unbuffered stream: a buffered reader would keep audio in a buffer
    # of its own that nothing here can overwrite.
    stdin = sys.stdin.buffer.raw
    ended_at = None
    try:
        # Input is always read to its end, also without an engine, so the
        # back end's writer never meets a closed pipe.
        for ftype, payload in read_frames(stdin):
            try:
                if session is None:
                    continue
                if ftype == FRAME_AUDIO:
                    session.on_audio(payload)
                elif ftype == FRAME_MIC_PAUSED:
                    session.on_pause()
                elif ftype in (FRAME_SPEAKER_ROLE, FRAME_UTTERANCE_REASSIGN, FRAME_HOTWORDS):
                    session.on_control(ftype, payload)
                elif ftype == FRAME_END:
                    ended_at = time.monotonic()
                    break
            finally:
                wipe(payload)
    except ValueError as e:
        output.error("语音输入帧格式错误: %s" % e)
        drain(stdin)
    if session is not None:
        session.finish(ended_at)
    return 0


def drain(stream):
    """Reads `stream` to its end through one buffer, overwritten each time."""
    buf = bytearray(65536)
    try:
        while stream.readinto(buf):
            wipe(buf)
    finally:
        wipe(buf)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
