"""The media engine's work: audio and video into timed text blocks through
an OpenAI-compatible transcription endpoint (`{asr.base_url}/audio/transcriptions`).

Every failure here is an item failure (exit 3) with its own category:
a missing endpoint, one the case's security level forbids, a rejected key
or an unreachable service must fail this recording only. Exits 4, 5 and 6
would pause the whole batch with advice about the vision model and local
OCR, which has nothing to do with speech. The service's answer is cached,
so a resumed run of the same recording is not paid for twice."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from engine_common import endpoints
from engine_common.engine import EngineFailure
from engine_common.runfolder import Page, RunFolder

AUDIO_EXTS = ("mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "amr", "wma")
VIDEO_EXTS = ("mp4", "mov", "mkv", "avi", "webm", "m4v")
# Formats transcription services rarely accept: turned into MP3 first when
# ffmpeg is there, sent as they are otherwise.
CONVERT_EXTS = ("amr", "wma")
MIME = {"mp3": "audio/mpeg", "wav": "audio/wav", "m4a": "audio/mp4", "aac": "audio/aac", "flac": "audio/flac",
        "ogg": "audio/ogg", "opus": "audio/ogg", "amr": "audio/amr", "wma": "audio/x-ms-wma"}

# A page of the transcript spans at most this much time or this many
# characters, whichever comes first.
PAGE_SPAN_MS = 5 * 60 * 1000
PAGE_CHARS = 1500
# Seconds for one transcription request (a long recording) and for ffmpeg.
REQUEST_TIMEOUT_SECONDS = 1800
FFMPEG_TIMEOUT_SECONDS = 3600
ATTEMPTS = 2
RETRY_PAUSE_SECONDS = 1.0
CACHE_NAME = "asr_answer.json"

# Tags some speech models put into their text (<|zh|>, <|NEUTRAL|>, ...).
_MODEL_TAGS = re.compile(r"<\|[^|>]*\|>")
_SENTENCE_END = re.compile(r"(?<=[。！？!?；;])")


def _fail(category, message):
    return EngineFailure(category, message)


def check_endpoint(config):
    asr = config.asr
    if not asr.base_url:
        raise _fail("ASR_NOT_CONFIGURED", "未配置语音识别服务，无法转写音视频（请在设置中填写语音识别地址）")
    if not endpoints.allowed_for_level(asr.base_url, config.security_level):
        raise _fail("ASR_ENDPOINT_REFUSED", endpoints.refusal_text("语音识别服务", asr.base_url, config.security_level))


def _ffmpeg_to_mp3(ffmpeg, source, target):
    cmd = [ffmpeg, "-nostdin", "-v", "error", "-y", "-i", source, "-vn", "-ac", "1", "-ar", "16000",
           "-c:a", "libmp3lame", "-b:a", "48k", target]
    try:
        proc = subprocess.run(cmd, capture_output=True, timeout=FFMPEG_TIMEOUT_SECONDS, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise _fail("MEDIA_EXTRACT_FAILED", "ffmpeg 提取音轨超时")
    except OSError as e:
        raise _fail("MEDIA_EXTRACT_FAILED", "无法启动 ffmpeg: {}".format(e))
    if proc.returncode != 0 or not os.path.isfile(target) or os.path.getsize(target) == 0:
        detail = " ".join(proc.stderr.decode("utf-8", "replace").split())[-300:]
        if "does not contain any stream" in detail or "matches no streams" in detail:
            raise _fail("MEDIA_NO_AUDIO", "视频中没有音轨，无法转写")
        raise _fail("MEDIA_EXTRACT_FAILED", "ffmpeg 提取音轨失败: {}".format(detail or proc.returncode))


def _audio_for_upload(ctx, ext, scratch):
    """(file name, bytes, MIME type) of the audio to send."""
    ffmpeg = shutil.which("ffmpeg")
    name = os.path.basename(ctx.input_path)
    if ext in VIDEO_EXTS or (ext in CONVERT_EXTS and ffmpeg):
        if not ffmpeg:
            raise _fail("MEDIA_NEEDS_FFMPEG", "视频需要先用 ffmpeg 提取音轨，本机未安装 ffmpeg")
        target = os.path.join(scratch, "audio.mp3")
        _ffmpeg_to_mp3(ffmpeg, ctx.input_path, target)
        with open(target, "rb") as f:
            return os.path.splitext(name)[0] + ".mp3", f.read(), "audio/mpeg"
    with open(ctx.input_path, "rb") as f:
        return name, f.read(), MIME.get(ext, "application/octet-stream")


def _judge(failure):
    """The EngineFailure for a failed request, or None to retry."""
    if failure.kind == "auth":
        return _fail("ASR_AUTH_FAILED", "语音识别服务的 API Key 无效: {}".format(failure.detail))
    if failure.kind in ("timeout", "network"):
        return None
    status, body = failure.status, failure.body_text()
    detail = "语音识别服务返回 HTTP {}{}".format(status, ": " + body if body else "")
    low = body.lower()
    if status == 402 or (status == 429 and any(m in low for m in ("quota", "balance", "余额", "额度", "欠费"))):
        return _fail("ASR_QUOTA_EXHAUSTED", detail)
    if status in (401, 403):
        return _fail("ASR_AUTH_FAILED", detail)
    if status == 413:
        return _fail("ASR_FILE_TOO_LARGE", detail)
    if 400 <= status < 500 and status not in (408, 429):
        return _fail("ASR_REQUEST_REFUSED", detail)
    return None


def transcribe(config, upload, on_retry):
    """The service's answer (bytes) for the audio."""
    asr = config.asr
    url = endpoints.join_url(asr.base_url, "audio/transcriptions")
    name, data, mime = upload
    base = [("model", asr.model)] if asr.model else []
    detailed = base + [("response_format", "verbose_json"), ("timestamp_granularities[]", "segment")]
    fields = detailed
    attempt = 0
    while True:
        try:
            return endpoints.post_multipart(url, fields, "file", name, data, mime, asr.api_key,
                                            REQUEST_TIMEOUT_SECONDS)
        except endpoints.HttpFailure as failure:
            # A service without timed output refuses the detailed format:
            # ask once more for plain text.
            if (fields is detailed and failure.kind == "status" and failure.status in (400, 422)
                    and any(m in failure.body_text().lower() for m in ("response_format", "verbose", "timestamp"))):
                fields = base
                continue
            verdict = _judge(failure)
            if verdict is not None:
                raise verdict
            attempt += 1
            if attempt >= ATTEMPTS:
                raise _fail("ASR_NETWORK_ERROR", "语音识别服务不可达: {}".format(failure.detail))
            on_retry(failure.detail)
            time.sleep(RETRY_PAUSE_SECONDS)


def _seconds_ms(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value != value or value < 0:
        return None
    return int(round(value * 1000))


def _clean(text):
    return " ".join(_MODEL_TAGS.sub("", text).split()) if isinstance(text, str) else ""


def segments_of(answer):
    """(segments as (start_ms, end_ms, text), duration_ms) of the answer:
    verbose JSON with segments, JSON with only text, or plain text."""
    try:
        doc = json.loads(answer.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        doc = answer.decode("utf-8", "replace")
    if isinstance(doc, str):
        doc = {"text": doc}
    if not isinstance(doc, dict):
        raise _fail("ASR_BAD_ANSWER", "语音识别服务的回答无法识别")
    duration = _seconds_ms(doc.get("duration"))
    out = []
    for seg in doc.get("segments") or []:
        if not isinstance(seg, dict):
            continue
        text = _clean(seg.get("text"))
        if text:
            out.append((_seconds_ms(seg.get("start")), _seconds_ms(seg.get("end")), text))
    if not out:
        text = _clean(doc.get("text"))
        # Untimed text: cut at sentence ends into blocks of a readable size.
        chunk = ""
        for sentence in _SENTENCE_END.split(text):
            if chunk and len(chunk) + len(sentence) > 300:
                out.append((None, None, chunk))
                chunk = ""
            chunk += sentence
        if chunk.strip():
            out.append((None, None, chunk.strip()))
    if duration is None:
        ends = [e for _, e, _ in out if e is not None]
        duration = max(ends) if ends else None
    return out, duration


def _clock(ms):
    s = (ms or 0) // 1000
    return "{:02d}:{:02d}:{:02d}".format(s // 3600, s // 60 % 60, s % 60)


def paginate(segments, kind, model):
    """Pages of at most PAGE_SPAN_MS or PAGE_CHARS; at least one."""
    pages = []
    page_start = None
    for start, end, text in segments:
        page = pages[-1] if pages else None
        if page is None or page.char_count + len(text) > PAGE_CHARS or (
                start is not None and page_start is not None and start - page_start >= PAGE_SPAN_MS):
            page = Page(len(pages) + 1, "asr")
            pages.append(page)
            page_start = start
        if page_start is None:
            page_start = start
        page.add(text, start_ms=start, end_ms=end)
    if not pages:
        pages.append(Page(1, "asr"))
    for page in pages:
        starts = [b["timestamp_start_ms"] for b in page.blocks if b["timestamp_start_ms"] is not None]
        ends = [b["timestamp_end_ms"] for b in page.blocks if b["timestamp_end_ms"] is not None]
        span = " {}–{}".format(_clock(min(starts)), _clock(max(ends or starts))) if starts else ""
        page.layout_overview = "{}转写{}（语音识别 {}）".format(kind, span, model)
    return pages


def work(ctx):
    ext = os.path.splitext(ctx.input_path)[1].lower().lstrip(".")
    if ext not in AUDIO_EXTS + VIDEO_EXTS:
        raise _fail("UNSUPPORTED_FILE", "音视频引擎不处理 .{} 文件".format(ext or "（无扩展名）"))
    video = ext in VIDEO_EXTS
    config = ctx.config
    check_endpoint(config)
    run = RunFolder(ctx, "video" if video else "audio", "video_evidence" if video else "audio_evidence")
    events = ctx.events
    answer = run.load_blob(CACHE_NAME)
    cached = answer is not None
    if not cached:
        # One request for the whole recording: shown as its one page.
        events.emit("page_started", page=1, total=1)
        with tempfile.TemporaryDirectory(dir=run.root, prefix=".media-") as scratch:
            upload = _audio_for_upload(ctx, ext, scratch)
        answer = transcribe(config, upload, lambda reason: events.emit("page_retry", page=1, reason=reason))
        run.store_blob(CACHE_NAME, answer)
    segments, duration = segments_of(answer)

    pages = paginate(segments, "视频" if video else "录音", config.asr.model or "默认模型")
    for page in pages:
        run.add_page(page, cached=cached)
        events.emit("page_done", page=page.number, total=len(pages), chars=page.char_count)
    if not segments:
        run.warnings.append("语音识别没有返回文字（可能是静音或无人声）")
    report = run.finish(duration_ms=duration, extra_report={"asr_model": config.asr.model or None,
                                                            "segments": len(segments), "answer_cached": cached})
    events.emit("qa_completed", status="通过：{} 段，{} 字".format(len(segments), report["char_count"]),
                total=report["page_count"], pages_processed=report["page_count"])
    return 0
