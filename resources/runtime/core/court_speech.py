"""The live worker's engine: voice activity, recognition and voiceprints.

Three stages chosen by `engine.json` in the acoustic pack (the product's
engine when the pack names none): the silero voice-activity detector cuts
the stream into speech segments, a recogniser turns each segment into text
and a voiceprint tells whose voice it is. The product pack runs all three
through the speech library's C interface (ctypes): SenseVoice recognition
and CAM++ speaker embeddings. A pack may instead name Debian's pocketsphinx
decoder with a grammar for recognition (the engine the tests run).

Samples live in mutable arrays that are overwritten with zeros once used.
"""

import array
import ctypes
import json
import math
import os
import signal
from collections import OrderedDict

SAMPLE_RATE = 16000
# The engine of the product's pack, used for every stage the pack names not.
PRODUCT_ENGINE = {"vad": "silero", "asr": "sense_voice", "voiceprint": "campplus"}
# Cosine similarity from which a segment's voice is a known speaker's; a pack
# may set its own ("voiceprint_threshold"), as it depends on the model.
DEFAULT_VOICEPRINT_THRESHOLD = 0.5
# Utterances whose embedding is kept, so that a reassignment by the lawyer
# can teach the voiceprint (embeddings only, never audio).
REMEMBERED_UTTERANCES = 512

LIBRARY = os.path.join("lib", "libsherpa-onnx-c-api.so")
SILERO_MODEL = os.path.join("models", "silero_vad.onnx")
SENSE_VOICE_MODEL = os.path.join("models", "sense_voice", "model.int8.onnx")
SENSE_VOICE_TOKENS = os.path.join("models", "sense_voice", "tokens.txt")
CAMPPLUS_MODEL = os.path.join("models", "campplus_zh_en.onnx")


class EngineLoadError(Exception):
    def __init__(self, stage, reason):
        super().__init__(reason)
        self.stage = stage
        self.reason = reason


def wipe(buf):
    """Overwrites a bytearray or array in place."""
    n = len(buf) * (buf.itemsize if isinstance(buf, array.array) else 1)
    if n:
        ctypes.memset((ctypes.c_char * n).from_buffer(buf), 0, n)


# ---------------------------------------------------------------------------
# The speech library's configuration records. Only the leading fields are
# named; every record ends in zeroed spare bytes that cover the fields a
# library build adds after them, which the library reads as "use the
# default". Each layout is checked against the library's own dump of what
# it read (tests/runtime/python/live).

_P = ctypes.c_char_p
_I = ctypes.c_int32
_F = ctypes.c_float


class _SileroConfig(ctypes.Structure):
    _fields_ = [("model", _P), ("threshold", _F), ("min_silence_duration", _F), ("min_speech_duration", _F),
                ("window_size", _I), ("max_speech_duration", _F)]


class _VadConfig(ctypes.Structure):
    # The second detector's settings follow with the same shape.
    _fields_ = [("silero_vad", _SileroConfig), ("sample_rate", _I), ("num_threads", _I), ("provider", _P),
                ("debug", _I), ("ten_vad", _SileroConfig), ("_spare", ctypes.c_char * 128)]


class _Segment(ctypes.Structure):
    _fields_ = [("start", _I), ("samples", ctypes.POINTER(_F)), ("n", _I)]


class _WhisperConfig(ctypes.Structure):
    _fields_ = [("encoder", _P), ("decoder", _P), ("language", _P), ("task", _P), ("tail_paddings", _I),
                ("enable_token_timestamps", _I), ("enable_segment_timestamps", _I)]


class _SenseVoiceConfig(ctypes.Structure):
    _fields_ = [("model", _P), ("language", _P), ("use_itn", _I)]


class _OfflineModelConfig(ctypes.Structure):
    # The model families ahead of SenseVoice stay empty; those after it lie
    # in the spare bytes.
    _fields_ = [("transducer_encoder", _P), ("transducer_decoder", _P), ("transducer_joiner", _P),
                ("paraformer", _P), ("nemo_ctc", _P), ("whisper", _WhisperConfig), ("tdnn", _P),
                ("tokens", _P), ("num_threads", _I), ("debug", _I), ("provider", _P), ("model_type", _P),
                ("modeling_unit", _P), ("bpe_vocab", _P), ("telespeech_ctc", _P),
                ("sense_voice", _SenseVoiceConfig), ("_spare", ctypes.c_char * 4096)]


class _FeatureConfig(ctypes.Structure):
    _fields_ = [("sample_rate", _I), ("feature_dim", _I)]


class _OfflineRecognizerConfig(ctypes.Structure):
    # Language model, decoding method, hotwords and the rest: all defaults.
    _fields_ = [("feat", _FeatureConfig), ("model", _OfflineModelConfig), ("_spare", ctypes.c_char * 1024)]


class _EmbeddingConfig(ctypes.Structure):
    _fields_ = [("model", _P), ("num_threads", _I), ("debug", _I), ("provider", _P), ("_spare", ctypes.c_char * 256)]


def _declare(lib, name, restype, *argtypes):
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = list(argtypes)


def load_speech_library(pack):
    path = os.path.join(pack, LIBRARY)
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise EngineLoadError("library", str(e))
    v, fp, seg = ctypes.c_void_p, ctypes.POINTER(_F), ctypes.POINTER(_Segment)
    try:
        _declare(lib, "SherpaOnnxCreateVoiceActivityDetector", v, ctypes.POINTER(_VadConfig), _F)
        _declare(lib, "SherpaOnnxDestroyVoiceActivityDetector", None, v)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorAcceptWaveform", None, v, fp, _I)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorEmpty", _I, v)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorFront", seg, v)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorPop", None, v)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorFlush", None, v)
        _declare(lib, "SherpaOnnxVoiceActivityDetectorReset", None, v)
        _declare(lib, "SherpaOnnxDestroySpeechSegment", None, seg)
        _declare(lib, "SherpaOnnxCreateOfflineRecognizer", v, ctypes.POINTER(_OfflineRecognizerConfig))
        _declare(lib, "SherpaOnnxDestroyOfflineRecognizer", None, v)
        _declare(lib, "SherpaOnnxCreateOfflineStream", v, v)
        _declare(lib, "SherpaOnnxDestroyOfflineStream", None, v)
        _declare(lib, "SherpaOnnxAcceptWaveformOffline", None, v, _I, fp, _I)
        _declare(lib, "SherpaOnnxDecodeOfflineStream", None, v, v)
        _declare(lib, "SherpaOnnxGetOfflineStreamResultAsJson", v, v)
        _declare(lib, "SherpaOnnxDestroyOfflineStreamResultJson", None, v)
        _declare(lib, "SherpaOnnxCreateSpeakerEmbeddingExtractor", v, ctypes.POINTER(_EmbeddingConfig))
        _declare(lib, "SherpaOnnxDestroySpeakerEmbeddingExtractor", None, v)
        _declare(lib, "SherpaOnnxSpeakerEmbeddingExtractorDim", _I, v)
        _declare(lib, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", v, v)
        _declare(lib, "SherpaOnnxOnlineStreamAcceptWaveform", None, v, _I, fp, _I)
        _declare(lib, "SherpaOnnxOnlineStreamInputFinished", None, v)
        _declare(lib, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", _I, v, v)
        _declare(lib, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", fp, v, v)
        _declare(lib, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", None, fp)
        _declare(lib, "SherpaOnnxDestroyOnlineStream", None, v)
    except AttributeError as e:
        raise EngineLoadError("library", "the speech library lacks a function: %s" % e)
    return lib


def _float_view(samples):
    return (_F * len(samples)).from_buffer(samples)


def _model_file(pack, stage, relative):
    path = os.path.join(pack, relative)
    if not os.path.isfile(path):
        raise EngineLoadError(stage, "model file missing: " + path)
    return path


class SileroVad:
    """Cuts the stream into speech segments (start sample, samples)."""

    def __init__(self, lib, model, debug=False):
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
        cfg.debug = 1 if debug else 0
        self._vad = lib.SherpaOnnxCreateVoiceActivityDetector(ctypes.byref(cfg), 30.0)
        if not self._vad:
            raise EngineLoadError("vad", "the speech library refused the model " + model)
        # The detector counts samples from its last reset; the session's
        # offsets count from its start.
        self._base = 0
        self._since_reset = 0

    def accept(self, samples):
        if len(samples):
            self._lib.SherpaOnnxVoiceActivityDetectorAcceptWaveform(self._vad, _float_view(samples), len(samples))
            self._since_reset += len(samples)
        return self._segments()

    def flush(self):
        self._lib.SherpaOnnxVoiceActivityDetectorFlush(self._vad)
        segments = self._segments()
        self._lib.SherpaOnnxVoiceActivityDetectorReset(self._vad)
        self._base += self._since_reset
        self._since_reset = 0
        return segments

    def _segments(self):
        out = []
        lib = self._lib
        while not lib.SherpaOnnxVoiceActivityDetectorEmpty(self._vad):
            seg = lib.SherpaOnnxVoiceActivityDetectorFront(self._vad)
            n = seg.contents.n
            samples = array.array("f", bytes(4 * n))
            if n:
                ctypes.memmove(_float_view(samples), seg.contents.samples, 4 * n)
                ctypes.memset(seg.contents.samples, 0, 4 * n)
            out.append((self._base + seg.contents.start, samples))
            lib.SherpaOnnxDestroySpeechSegment(seg)
            lib.SherpaOnnxVoiceActivityDetectorPop(self._vad)
        return out


class SenseVoiceRecognizer:
    """SenseVoice through the speech library: one offline decode per speech
    segment, the language told by the model, inverse text normalisation on
    (punctuation, digits)."""

    def __init__(self, lib, pack, manifest, debug=False):
        model = _model_file(pack, "asr", SENSE_VOICE_MODEL)
        tokens = _model_file(pack, "asr", SENSE_VOICE_TOKENS)
        self._lib = lib
        # The library keeps no pointer into the record; the bytes are kept
        # alive here all the same until the recogniser exists.
        self._strings = [model.encode("utf-8"), tokens.encode("utf-8"), b"cpu",
                         str(manifest.get("asr_language", "auto")).encode("utf-8")]
        cfg = _OfflineRecognizerConfig()
        cfg.feat.sample_rate = SAMPLE_RATE
        cfg.feat.feature_dim = 80
        cfg.model.sense_voice.model = self._strings[0]
        cfg.model.tokens = self._strings[1]
        cfg.model.provider = self._strings[2]
        cfg.model.sense_voice.language = self._strings[3]
        cfg.model.sense_voice.use_itn = 1
        cfg.model.num_threads = _threads(manifest)
        cfg.model.debug = 1 if debug else 0
        self._recognizer = lib.SherpaOnnxCreateOfflineRecognizer(ctypes.byref(cfg))
        if not self._recognizer:
            raise EngineLoadError("asr", "the speech library refused the model " + model)

    def recognize(self, samples):
        lib = self._lib
        stream = lib.SherpaOnnxCreateOfflineStream(self._recognizer)
        if not stream:
            return ""
        try:
            lib.SherpaOnnxAcceptWaveformOffline(stream, SAMPLE_RATE, _float_view(samples), len(samples))
            lib.SherpaOnnxDecodeOfflineStream(self._recognizer, stream)
            raw = lib.SherpaOnnxGetOfflineStreamResultAsJson(stream)
            if not raw:
                return ""
            try:
                result = json.loads(ctypes.string_at(raw).decode("utf-8", "replace"))
            finally:
                lib.SherpaOnnxDestroyOfflineStreamResultJson(raw)
            text = result.get("text", "") if isinstance(result, dict) else ""
            return text if isinstance(text, str) else ""
        except ValueError:
            return ""
        finally:
            lib.SherpaOnnxDestroyOfflineStream(stream)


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


class SpeakerClusters:
    """Speakers told apart by their voice embeddings: a segment whose
    embedding lies within the threshold (cosine similarity to a speaker's
    mean embedding) is that speaker's, else a new speaker. A reassignment by
    the lawyer moves the utterance's embedding to the speaker named; two
    speakers whose voices then match are merged, the later into the earlier."""

    def __init__(self, threshold, merge_threshold=None):
        self._threshold = threshold
        # Merging moves lines the lawyer did not touch, so it asks for more
        # than telling a voice does: by default half way from there to 1 (a
        # line of another voice taught to a speaker of few lines makes its
        # mean lie close to that voice, but rarely this close).
        self._merge_threshold = merge_threshold if merge_threshold is not None else (1 + threshold) / 2
        self._speakers = OrderedDict()  # id -> [cluster index, sum of unit embeddings, count]
        self._utterances = OrderedDict()  # utterance id -> (speaker id, unit embedding)
        self._next_index = 1
        self._taken = set()

    @staticmethod
    def _unit(vector):
        norm = math.sqrt(sum(v * v for v in vector))
        return [v / norm for v in vector] if norm > 0 else None

    def _similarity(self, speaker, unit):
        total, count = speaker[1], speaker[2]
        norm = math.sqrt(sum(v * v for v in total))
        if count == 0 or norm == 0:
            return -1.0
        return sum(a * b for a, b in zip(total, unit)) / norm

    def _new_speaker(self, speaker_id=None):
        """A new speaker: the one named (a reassignment to a speaker the
        page made), else the next "spk_N" with N its cluster index. Indexes
        only ever grow and no id is given twice, so a line of a speaker since
        merged away never comes to name a new voice."""
        index = self._next_index
        while speaker_id is None and "spk_%d" % index in self._taken:
            index += 1
        self._next_index = index + 1
        speaker_id = speaker_id or "spk_%d" % index
        self._taken.add(speaker_id)
        self._speakers[speaker_id] = [index, None, 0]
        return speaker_id

    def _add(self, speaker_id, unit, sign=1):
        speaker = self._speakers[speaker_id]
        if speaker[1] is None:
            speaker[1] = [0.0] * len(unit)
        if len(speaker[1]) != len(unit):
            return
        speaker[1] = [a + sign * b for a, b in zip(speaker[1], unit)]
        speaker[2] += sign

    def identify(self, embedding):
        """(speaker id, cluster index, unit embedding) of an embedding; None
        when there is none (the caller then keeps the last speaker)."""
        unit = self._unit(embedding) if embedding else None
        if unit is None:
            return None
        best, best_id = -2.0, None
        for speaker_id, speaker in self._speakers.items():
            sim = self._similarity(speaker, unit)
            if sim > best:
                best, best_id = sim, speaker_id
        if best_id is None or best < self._threshold:
            best_id = self._new_speaker()
        self._add(best_id, unit)
        return best_id, self._speakers[best_id][0], unit

    def index_of(self, speaker_id):
        speaker = self._speakers.get(speaker_id)
        return speaker[0] if speaker else 0

    def remember(self, utterance_id, speaker_id, unit):
        self._utterances[utterance_id] = (speaker_id, unit)
        while len(self._utterances) > REMEMBERED_UTTERANCES:
            self._utterances.popitem(last=False)

    def reassign(self, utterance_id, target_speaker_id):
        if not target_speaker_id or utterance_id not in self._utterances:
            return
        source, unit = self._utterances[utterance_id]
        if source == target_speaker_id:
            return
        if source in self._speakers and self._speakers[source][2] > 0:
            self._add(source, unit, -1)
        if target_speaker_id not in self._speakers:
            self._new_speaker(target_speaker_id)
        self._add(target_speaker_id, unit)
        self._utterances[utterance_id] = (target_speaker_id, unit)

    def merges(self, around, named=None):
        """Merges the speakers whose mean embeddings now lie within the merge
        threshold of speaker `around` (the one a reassignment just taught),
        the later into the earlier, and returns the pairs as (from id, into
        id). `named` maps speakers to the role the lawyer gave them: two
        given different roles are never merged (that is the lawyer's call,
        not the voiceprint's), and a speaker kept holds the role of either."""
        out = []
        named = dict(named or {})
        while around in self._speakers:
            live = [sid for sid, sp in self._speakers.items() if sp[2] > 0 and sp[1] is not None]
            if around not in live:
                return out
            pair = None
            for other in live:
                if other == around or (other in named and around in named and named[other] != named[around]):
                    continue
                if self._mean_similarity(around, other) >= self._merge_threshold:
                    first = live.index(around) < live.index(other)
                    pair = (other, around) if first else (around, other)
                    break
            if pair is None:
                return out
            source, into = pair
            self._merge(source, into)
            role = named.pop(source, None)
            if into not in named and role is not None:
                named[into] = role
            out.append(pair)
            around = into
        return out

    def _mean_similarity(self, a, b):
        ta, tb = self._speakers[a][1], self._speakers[b][1]
        if len(ta) != len(tb):
            return -1.0
        na, nb = math.sqrt(sum(v * v for v in ta)), math.sqrt(sum(v * v for v in tb))
        if na == 0 or nb == 0:
            return -1.0
        return sum(x * y for x, y in zip(ta, tb)) / (na * nb)

    def _merge(self, source, into):
        moved = self._speakers.pop(source)
        target = self._speakers[into]
        target[1] = [x + y for x, y in zip(target[1], moved[1])]
        target[2] += moved[2]
        for utterance_id, (speaker_id, unit) in self._utterances.items():
            if speaker_id == source:
                self._utterances[utterance_id] = (into, unit)


class CampplusVoiceprint:
    """CAM++ speaker embeddings through the speech library."""

    def __init__(self, lib, pack, manifest, debug=False):
        model = _model_file(pack, "voiceprint", CAMPPLUS_MODEL)
        self._lib = lib
        self._strings = [model.encode("utf-8"), b"cpu"]
        cfg = _EmbeddingConfig()
        cfg.model = self._strings[0]
        cfg.provider = self._strings[1]
        cfg.num_threads = _threads(manifest)
        cfg.debug = 1 if debug else 0
        self._extractor = lib.SherpaOnnxCreateSpeakerEmbeddingExtractor(ctypes.byref(cfg))
        if not self._extractor:
            raise EngineLoadError("voiceprint", "the speech library refused the model " + model)
        self.dim = lib.SherpaOnnxSpeakerEmbeddingExtractorDim(self._extractor)
        threshold = _number(manifest.get("voiceprint_threshold"), DEFAULT_VOICEPRINT_THRESHOLD)
        self.clusters = SpeakerClusters(threshold, _number(manifest.get("voiceprint_merge_threshold"), None))

    def embed(self, samples):
        """The segment's embedding, or None when it is too short for one."""
        lib = self._lib
        stream = lib.SherpaOnnxSpeakerEmbeddingExtractorCreateStream(self._extractor)
        if not stream:
            return None
        try:
            lib.SherpaOnnxOnlineStreamAcceptWaveform(stream, SAMPLE_RATE, _float_view(samples), len(samples))
            lib.SherpaOnnxOnlineStreamInputFinished(stream)
            if not lib.SherpaOnnxSpeakerEmbeddingExtractorIsReady(self._extractor, stream):
                return None
            raw = lib.SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(self._extractor, stream)
            if not raw:
                return None
            try:
                return [raw[i] for i in range(self.dim)]
            finally:
                lib.SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(raw)
        finally:
            lib.SherpaOnnxDestroyOnlineStream(stream)


def _number(value, default):
    """A similarity from engine.json: a number in [-1, 1], else `default`."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and -1 <= value <= 1:
        return float(value)
    return default


def _threads(manifest):
    try:
        return max(1, min(8, int(manifest.get("num_threads", 2))))
    except (TypeError, ValueError):
        return 2


class Engine:
    """The three stages of one session."""

    def __init__(self, vad, recognizer, voiceprint):
        self.vad = vad
        self.recognizer = recognizer
        self.voiceprint = voiceprint
        self._last = None  # (speaker id, cluster index) of the last utterance
        self._last_utterance = None

    def transcribe(self, samples):
        """(text, speaker id, cluster index, unit embedding) of one segment;
        the text is empty when nothing was recognised."""
        text = self.recognizer.recognize(samples).strip()
        if not text:
            return "", None, 0, None
        found = self.voiceprint.clusters.identify(self.voiceprint.embed(samples))
        if found is None:
            # Too short to tell: most likely the voice heard last.
            speaker_id, cluster = self._last or ("spk_1", 1)
            return text, speaker_id, cluster, None
        speaker_id, cluster, unit = found
        self._last = (speaker_id, cluster)
        return text, speaker_id, cluster, unit

    def remember(self, utterance_id, speaker_id, unit):
        self._last_utterance = utterance_id
        if unit is not None:
            self.voiceprint.clusters.remember(utterance_id, speaker_id, unit)

    def reassign(self, utterance_id, target_speaker_id):
        self.voiceprint.clusters.reassign(utterance_id, target_speaker_id)
        if utterance_id == self._last_utterance and target_speaker_id:
            self._last = (target_speaker_id, self.voiceprint.clusters.index_of(target_speaker_id))

    def merges(self, around, named=None):
        """(from id, into id) of the speakers merged into or with `around`."""
        clusters = self.voiceprint.clusters
        pairs = clusters.merges(around, named)
        for source, into in pairs:
            if self._last and self._last[0] == source:
                self._last = (into, clusters.index_of(into))
        return pairs


def read_manifest(pack):
    manifest = dict(PRODUCT_ENGINE)
    path = os.path.join(pack, "engine.json")
    if os.path.isfile(path):
        try:
            with open(path, encoding="utf-8") as f:
                given = json.load(f)
        except (OSError, ValueError) as e:
            raise EngineLoadError("pack", "engine.json unreadable: %s" % e)
        if not isinstance(given, dict):
            raise EngineLoadError("pack", "engine.json is not an object")
        manifest.update(given)
    return manifest


def load_engine(pack, progress=None):
    """The pack's engine, or raises EngineLoadError naming the stage.
    `progress`, when given, is called with each stage's name and the file it
    loads before it loads."""
    step = progress or (lambda stage, path: None)
    step("pack", pack)
    if not os.path.isdir(pack):
        raise EngineLoadError("pack", "acoustic pack missing: " + pack)
    manifest = read_manifest(pack)
    step("library", os.path.join(pack, LIBRARY))
    lib = load_speech_library(pack)
    step("vad", os.path.join(pack, SILERO_MODEL))
    if manifest["vad"] != "silero":
        raise EngineLoadError("vad", "unknown detector: %s" % manifest["vad"])
    vad = SileroVad(lib, os.path.join(pack, SILERO_MODEL))
    if manifest["asr"] == "sense_voice":
        step("asr", os.path.join(pack, SENSE_VOICE_MODEL))
        recognizer = SenseVoiceRecognizer(lib, pack, manifest)
    elif manifest["asr"] == "pocketsphinx":
        step("asr", os.path.join(pack, str(manifest.get("grammar", ""))))
        recognizer = PocketsphinxRecognizer(pack, manifest)
    else:
        raise EngineLoadError("asr", "unknown recogniser: %s" % manifest["asr"])
    step("voiceprint", os.path.join(pack, CAMPPLUS_MODEL))
    if manifest["voiceprint"] != "campplus":
        raise EngineLoadError("voiceprint", "unknown voiceprint: %s" % manifest["voiceprint"])
    return Engine(vad, recognizer, CampplusVoiceprint(lib, pack, manifest))


# Said on standard output when the worker's engine process dies mid-session.
ENGINE_DIED_TEXT = "本地语音引擎异常退出 (signal %d)"
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """The engine child ends with the process the back end started, should
    that one be killed alone."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def load_engine_guarded(pack):
    """(engine, None) or (None, EngineLoadError). The speech library ends the
    whole process on some broken models (an abort, or an exit of its own)
    instead of answering NULL, so the loading runs in a forked child that
    then goes on as the worker; when the child dies while loading, this
    process names the stage and carries on without an engine. Once the
    child has loaded, this process only waits for it and ends with it, first
    saying so when a signal killed it."""
    if not hasattr(os, "fork"):
        try:
            return load_engine(pack), None
        except EngineLoadError as e:
            return None, e
    read_end, write_end = os.pipe()
    parent = os.getpid()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        _die_with_parent()
        if os.getppid() != parent:
            os._exit(1)
        current = ["pack", pack]

        def progress(stage, path):
            current[:] = [stage, path]
            os.write(write_end, json.dumps([stage, path]).encode("utf-8") + b"\n")
        try:
            result = load_engine(pack, progress), None
        except EngineLoadError as e:
            result = None, e
        except Exception as e:  # noqa: BLE001 - a fault of ours, named with its stage
            result = None, EngineLoadError(current[0], "%s: %s" % (type(e).__name__, e))
        os.write(write_end, b'["done"]\n')
        os.close(write_end)
        return result
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        stages = f.read()
    _, status = os.waitpid(pid, 0)
    lines = [json.loads(line) for line in stages.decode("utf-8", "replace").splitlines() if line.strip()]
    if ["done"] in lines:
        # The child was the worker and has ended: so does this process.
        if os.WIFSIGNALED(status):
            line = {"event": "error", "message": ENGINE_DIED_TEXT % os.WTERMSIG(status)}
            try:
                os.write(1, json.dumps(line, ensure_ascii=False).encode("utf-8") + b"\n")
            except OSError:
                pass
        code = os.waitstatus_to_exitcode(status)
        os._exit(code if code >= 0 else 128 - code)
    stage, path = lines[-1] if lines else ("pack", pack)
    if os.WIFSIGNALED(status):
        how = "signal %d" % os.WTERMSIG(status)
    else:
        how = "exit %d" % os.waitstatus_to_exitcode(status)
    return None, EngineLoadError(stage, "the speech library ended the worker while loading %s (%s)" % (path, how))
