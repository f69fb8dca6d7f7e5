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
import ctypes
import datetime
import json
import os
import queue
import sqlite3
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

from court_phonetics import apply_hotwords

# Frame types; the back end writes exactly these (court_audio/live_frames.h).
FRAME_AUDIO = 1
FRAME_MIC_PAUSED = 2
FRAME_SPEAKER_ROLE = 4
FRAME_UTTERANCE_REASSIGN = 5
FRAME_HOTWORDS = 6
FRAME_END = 9
MAGIC = b"KMPC"
SAMPLE_RATE = 16000
# A frame larger than this is not ours: the stream is abandoned.
MAX_PAYLOAD = 16 * 1024 * 1024

OPTIONS = ("--acoustic-dir", "--db-path", "--case-id", "--session-mode", "--llm-base-url", "--llm-model")
REQUIRED = ("--acoustic-dir", "--db-path", "--case-id", "--session-mode")
# The engine of the product's pack, used when the pack names none.
PRODUCT_ENGINE = {"vad": "silero", "asr": "sense_voice", "voiceprint": "campplus"}
LLM_TIMEOUT_S = 10
# How long the end of a session waits for corrections still under way.
ENRICH_DRAIN_S = 0.25
LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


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


def wipe(buf):
    """Overwrites a bytearray or array in place."""
    n = len(buf) * (buf.itemsize if isinstance(buf, array.array) else 1)
    if n:
        ctypes.memset((ctypes.c_char * n).from_buffer(buf), 0, n)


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
        uri = "file:" + urllib.parse.quote(os.path.abspath(db_path)) + "?mode=ro"
        con = sqlite3.connect(uri, uri=True, timeout=5)
        try:
            row = con.execute("SELECT custom_hotwords_json FROM cases WHERE id = ?", (case_id,)).fetchone()
        finally:
            con.close()
        words = json.loads(row[0]) if row and row[0] else []
        return [w for w in words if isinstance(w, str) and w.strip()]
    except (sqlite3.Error, ValueError, TypeError):
        return []


# ---------------------------------------------------------------------------
# The speech library (ctypes over its C interface)


class EngineLoadError(Exception):
    def __init__(self, stage, reason):
        super().__init__(reason)
        self.stage = stage
        self.reason = reason


class _SileroConfig(ctypes.Structure):
    _fields_ = [("model", ctypes.c_char_p), ("threshold", ctypes.c_float),
                ("min_silence_duration", ctypes.c_float), ("min_speech_duration", ctypes.c_float),
                ("window_size", ctypes.c_int32), ("max_speech_duration", ctypes.c_float)]


class _VadConfig(ctypes.Structure):
    # The second detector's settings follow with the same shape; the spare
    # bytes stay zero for fields a newer library may add.
    _fields_ = [("silero_vad", _SileroConfig), ("sample_rate", ctypes.c_int32), ("num_threads", ctypes.c_int32),
                ("provider", ctypes.c_char_p), ("debug", ctypes.c_int32), ("ten_vad", _SileroConfig),
                ("_spare", ctypes.c_char * 128)]


class _Segment(ctypes.Structure):
    _fields_ = [("start", ctypes.c_int32), ("samples", ctypes.POINTER(ctypes.c_float)), ("n", ctypes.c_int32)]


def load_speech_library(pack):
    path = os.path.join(pack, "lib", "libsherpa-onnx-c-api.so")
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise EngineLoadError("library", str(e))
    lib.SherpaOnnxCreateVoiceActivityDetector.restype = ctypes.c_void_p
    lib.SherpaOnnxCreateVoiceActivityDetector.argtypes = [ctypes.POINTER(_VadConfig), ctypes.c_float]
    lib.SherpaOnnxDestroyVoiceActivityDetector.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxVoiceActivityDetectorAcceptWaveform.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int32]
    lib.SherpaOnnxVoiceActivityDetectorEmpty.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxVoiceActivityDetectorFront.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxVoiceActivityDetectorFront.restype = ctypes.POINTER(_Segment)
    lib.SherpaOnnxVoiceActivityDetectorPop.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxVoiceActivityDetectorFlush.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxVoiceActivityDetectorReset.argtypes = [ctypes.c_void_p]
    lib.SherpaOnnxDestroySpeechSegment.argtypes = [ctypes.POINTER(_Segment)]
    return lib


class SileroVad:
    """Cuts the stream into speech segments (start sample, samples)."""

    def __init__(self, lib, model):
        if not os.path.isfile(model):
            raise EngineLoadError("vad", "model file missing: " + model)
        self._lib = lib
        cfg = _VadConfig()
        self._model = model.encode("utf-8")
        cfg.silero_vad.model = self._model
        cfg.silero_vad.threshold = 0.5
        cfg.silero_vad.min_silence_duration = 0.5
        cfg.silero_vad.min_speech_duration = 0.25
        cfg.silero_vad.window_size = 512
        cfg.silero_vad.max_speech_duration = 20.0
        cfg.sample_rate = SAMPLE_RATE
        cfg.num_threads = 1
        cfg.provider = b"cpu"
        self._vad = lib.SherpaOnnxCreateVoiceActivityDetector(ctypes.byref(cfg), 30.0)
        if not self._vad:
            raise EngineLoadError("vad", "the speech library refused the model " + model)

    def accept(self, samples):
        if len(samples):
            buf = (ctypes.c_float * len(samples)).from_buffer(samples)
            self._lib.SherpaOnnxVoiceActivityDetectorAcceptWaveform(self._vad, buf, len(samples))
        return self._segments()

    def flush(self):
        self._lib.SherpaOnnxVoiceActivityDetectorFlush(self._vad)
        segments = self._segments()
        self._lib.SherpaOnnxVoiceActivityDetectorReset(self._vad)
        return segments

    def _segments(self):
        out = []
        lib = self._lib
        while not lib.SherpaOnnxVoiceActivityDetectorEmpty(self._vad):
            seg = lib.SherpaOnnxVoiceActivityDetectorFront(self._vad)
            n = seg.contents.n
            samples = array.array("f", bytes(4 * n))
            if n:
                ctypes.memmove((ctypes.c_float * n).from_buffer(samples), seg.contents.samples, 4 * n)
            out.append((seg.contents.start, samples))
            lib.SherpaOnnxDestroySpeechSegment(seg)
            lib.SherpaOnnxVoiceActivityDetectorPop(self._vad)
        return out


class PocketsphinxRecognizer:
    """Recognition by the Debian pocketsphinx decoder with a grammar (the test
    engine: it knows the sentences the grammar allows)."""

    MODEL = "/usr/share/pocketsphinx/model/en-us"

    def __init__(self, pack, manifest):
        try:
            from pocketsphinx.pocketsphinx import Decoder
        except ImportError as e:
            raise EngineLoadError("asr", str(e))
        grammar = os.path.join(pack, manifest.get("grammar", "models/grammar.jsgf"))
        if not os.path.isfile(grammar):
            raise EngineLoadError("asr", "grammar missing: " + grammar)
        model = manifest.get("pocketsphinx_model", self.MODEL)
        cfg = Decoder.default_config()
        cfg.set_string("-hmm", os.path.join(model, "en-us"))
        cfg.set_string("-dict", os.path.join(model, "cmudict-en-us.dict"))
        cfg.set_string("-jsgf", grammar)
        cfg.set_string("-logfn", os.devnull)
        cfg.set_float("-samprate", float(SAMPLE_RATE))
        try:
            self._decoder = Decoder(cfg)
        except RuntimeError as e:
            raise EngineLoadError("asr", str(e))

    def recognize(self, samples):
        pcm = array.array("h", bytes(2 * len(samples)))
        for i, s in enumerate(samples):
            pcm[i] = max(-32768, min(32767, int(s * 32767.0)))
        try:
            self._decoder.start_utt()
            self._decoder.process_raw(pcm, False, True)
            self._decoder.end_utt()
            hyp = self._decoder.hyp()
            return hyp.hypstr if hyp is not None else ""
        finally:
            wipe(pcm)


def product_model_check(pack, stage, relative):
    path = os.path.join(pack, relative)
    if not os.path.isfile(path):
        raise EngineLoadError(stage, "model file missing: " + path)
    return path


class PitchVoiceprint:
    """Tells speakers apart by the median pitch of voiced 40 ms windows: a
    speaker whose pitch lies within 20% of a known one is that speaker."""

    def __init__(self):
        self._speakers = []  # [(speaker_id, cluster_index, median f0)]

    # At most this many 40 ms windows are measured per segment, evenly spread,
    # on the signal taken at 8 kHz: enough for a median, cheap in Python.
    MAX_WINDOWS = 24

    @staticmethod
    def median_f0(samples):
        rate = SAMPLE_RATE // 2
        x = samples[::2]
        win = rate * 40 // 1000
        lo, hi = rate // 400, rate // 60
        count = max(0, (len(x) - win) // (win // 2))
        if count == 0:
            return 0.0
        stride = max(1, count // PitchVoiceprint.MAX_WINDOWS)
        f0s = []
        for k in range(0, count, stride):
            w = x[k * (win // 2):k * (win // 2) + win]
            energy = sum(v * v for v in w)
            if energy < 1e-4 * win:
                continue
            best, best_lag = 0.0, 0
            for lag in range(lo, hi + 1):
                c = sum(w[i] * w[i + lag] for i in range(win - lag))
                if c > best:
                    best, best_lag = c, lag
            if best_lag and best > 0.3 * energy:
                f0s.append(rate / best_lag)
        if not f0s:
            return 0.0
        f0s.sort()
        return f0s[len(f0s) // 2]

    def identify(self, samples):
        f0 = self.median_f0(samples)
        for sid, index, ref in self._speakers:
            if f0 and ref and abs(f0 - ref) <= 0.2 * ref:
                return sid, index
        index = len(self._speakers) + 1
        sid = "spk_%d" % index
        self._speakers.append((sid, index, f0))
        return sid, index


def load_engine(pack):
    """Returns (vad, recognizer, voiceprint) or raises EngineLoadError."""
    if not os.path.isdir(pack):
        raise EngineLoadError("pack", "acoustic pack missing: " + pack)
    manifest = dict(PRODUCT_ENGINE)
    manifest_path = os.path.join(pack, "engine.json")
    if os.path.isfile(manifest_path):
        try:
            with open(manifest_path, encoding="utf-8") as f:
                manifest.update(json.load(f))
        except (OSError, ValueError) as e:
            raise EngineLoadError("pack", "engine.json unreadable: %s" % e)
    lib = load_speech_library(pack)
    if manifest["vad"] != "silero":
        raise EngineLoadError("vad", "unknown detector: %s" % manifest["vad"])
    vad = SileroVad(lib, os.path.join(pack, "models", "silero_vad.onnx"))
    if manifest["asr"] == "pocketsphinx":
        recognizer = PocketsphinxRecognizer(pack, manifest)
    elif manifest["asr"] == "sense_voice":
        product_model_check(pack, "asr", os.path.join("models", "sense_voice", "model.int8.onnx"))
        raise EngineLoadError("asr", "sense_voice 识别尚未接入本工作进程")
    else:
        raise EngineLoadError("asr", "unknown recogniser: %s" % manifest["asr"])
    if manifest["voiceprint"] == "pitch":
        voiceprint = PitchVoiceprint()
    elif manifest["voiceprint"] == "campplus":
        product_model_check(pack, "voiceprint", os.path.join("models", "campplus_zh_en.onnx"))
        raise EngineLoadError("voiceprint", "campplus 声纹尚未接入本工作进程")
    else:
        raise EngineLoadError("voiceprint", "unknown voiceprint: %s" % manifest["voiceprint"])
    return vad, recognizer, voiceprint


# ---------------------------------------------------------------------------
# Enrichment by a local language model


class _RefuseRedirects(urllib.request.HTTPRedirectHandler):
    """Turns every redirect into an error: the transcript goes to the checked
    address or nowhere."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        raise urllib.error.HTTPError(req.full_url, code, "redirect refused: " + newurl, headers, fp)


class Enricher:
    """Corrects each utterance through a local chat-completions endpoint on
    its own thread; only loopback hosts are ever contacted."""

    def __init__(self, base_url, model, output):
        host = urllib.parse.urlsplit(base_url).hostname or ""
        if host not in LOOPBACK_HOSTS:
            output.error("本地模型地址不是本机地址，已停用实时校对: " + host)
            self._queue = None
            return
        self._url = base_url.rstrip("/") + "/chat/completions"
        self._model = model
        self._output = output
        self._queue = queue.Queue(maxsize=64)
        self._pending = 0
        self._idle = threading.Condition()
        threading.Thread(target=self._run, name="enrich", daemon=True).start()

    def submit(self, utterance_id, text):
        if self._queue is None:
            return
        with self._idle:
            self._pending += 1
        try:
            self._queue.put_nowait((utterance_id, text))
        except queue.Full:
            self._done()

    def drain(self, timeout):
        """Waits at most `timeout` seconds for the corrections under way (the
        back end kills the worker 0.4 s after the end of the session)."""
        if self._queue is None:
            return
        with self._idle:
            self._idle.wait_for(lambda: self._pending == 0, timeout)

    def _done(self):
        with self._idle:
            self._pending -= 1
            self._idle.notify_all()

    def _run(self):
        # Only the configured loopback address was checked, so a redirect
        # (even to another loopback port) is refused, never followed.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _RefuseRedirects())
        while True:
            utterance_id, text = self._queue.get()
            try:
                self._correct(opener, utterance_id, text)
            finally:
                self._done()

    def _correct(self, opener, utterance_id, text):
        body = json.dumps({
            "model": self._model,
            "messages": [
                {"role": "system", "content": "Correct the transcript line. Answer with the corrected line only."},
                {"role": "user", "content": text},
            ],
            "temperature": 0,
        }).encode("utf-8")
        req = urllib.request.Request(self._url, data=body, headers={"Content-Type": "application/json"})
        try:
            with opener.open(req, timeout=LLM_TIMEOUT_S) as resp:
                answer = json.loads(resp.read(1 << 20).decode("utf-8"))
            corrected = answer["choices"][0]["message"]["content"].strip()
        except Exception:  # noqa: BLE001 - a failed correction keeps the line as heard
            return
        self._output.emit({
            "event": "utterance_enriched",
            "utterance_id": utterance_id,
            "corrected_text": corrected or text,
            "response_suggestion": {"text": "", "basisRefs": []},
        })


# ---------------------------------------------------------------------------
# The session


class Session:
    def __init__(self, opts, output):
        self.output = output
        self.hotwords = load_case_hotwords(opts["--db-path"], opts["--case-id"])
        self.roles = {}
        self.count = 0
        self.engine = None
        try:
            self.engine = load_engine(opts["--acoustic-dir"])
        except EngineLoadError as e:
            output.error("本地语音引擎加载失败 (%s): %s" % (e.stage, e.reason))
        self.enricher = None
        if "--llm-base-url" in opts and self.engine is not None:
            self.enricher = Enricher(opts["--llm-base-url"], opts.get("--llm-model", ""), output)

    def on_audio(self, payload):
        samples = array.array("f")
        samples.frombytes(payload)
        wipe(payload)
        if sys.byteorder != "little":
            samples.byteswap()
        if self.engine is not None:
            self._segments(self.engine[0].accept(samples))
        wipe(samples)

    def on_pause(self):
        if self.engine is not None:
            self._segments(self.engine[0].flush())

    def on_control(self, ftype, payload):
        try:
            obj = json.loads(payload.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return
        if not isinstance(obj, dict):
            return
        if ftype == FRAME_SPEAKER_ROLE:
            self.roles[str(obj.get("speaker_id", ""))] = (obj.get("role_category"), obj.get("label"))
        elif ftype == FRAME_HOTWORDS:
            words = obj.get("custom_hotwords")
            if isinstance(words, list):
                self.hotwords = [w for w in words if isinstance(w, str) and w.strip()]

    def finish(self):
        if self.engine is not None:
            self._segments(self.engine[0].flush())
        if self.enricher is not None:
            self.enricher.drain(ENRICH_DRAIN_S)

    def _segments(self, segments):
        _, recognizer, voiceprint = self.engine
        for start, samples in segments:
            try:
                text = recognizer.recognize(samples).strip()
                speaker_id, cluster = voiceprint.identify(samples) if text else (None, 0)
            finally:
                wipe(samples)
            if not text:
                continue
            text = apply_hotwords(text, self.hotwords)
            self.count += 1
            utterance_id = "utt_%d" % self.count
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
                self.enricher.submit(utterance_id, text)


def main(argv):
    output = Output(sys.stdout.buffer)
    try:
        opts = parse_argv(argv)
    except UsageError as e:
        output.error("语音工作进程参数错误: %s" % e)
        opts = None
    session = Session(opts, output) if opts else None
    if session is not None and session.engine is not None:
        output.emit({"event": "ready"})
    stdin = sys.stdin.buffer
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
                    break
            finally:
                wipe(payload)
    except ValueError as e:
        output.error("语音输入帧格式错误: %s" % e)
        while stdin.read(65536):
            pass
    if session is not None:
        session.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
