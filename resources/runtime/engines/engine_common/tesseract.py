"""Local OCR through the tesseract program: one run per image with TSV
output, read back into words with boxes and confidences, lines and
paragraphs. Shared by the page OCR of the scan engine and the region OCR
of the reader.

Page mode 6 (one uniform block) is used for Chinese pages: the automatic
layout mode drops and reorders Chinese characters on these machines. Each
run is limited to one OpenMP thread; parallelism comes from running several
pages at once."""

import functools
import os
import shutil
import subprocess

from engine_common.text import join_pieces, join_wrapped_lines

LANG = "chi_sim+eng"
PSM_PAGE = 6
PSM_VERTICAL = 5
VERTICAL_LANG = "chi_sim_vert"
# A page that takes longer than this is given up (seconds).
TIMEOUT_SECONDS = 600


class OcrFailure(Exception):
    pass


def program():
    """The tesseract program, or None when it is not installed."""
    return shutil.which("tesseract")


@functools.lru_cache(maxsize=1)
def languages():
    """The installed language data (asked once per process)."""
    exe = program()
    if not exe:
        return set()
    try:
        proc = subprocess.run([exe, "--list-langs"], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return set()
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    return {line.strip() for line in lines[1:] if line.strip()}


def usable():
    """Whether tesseract is installed with the Chinese and English data."""
    return {"chi_sim", "eng"} <= languages()


class Word:
    __slots__ = ("key", "left", "top", "right", "bottom", "conf", "text")

    def __init__(self, key, left, top, width, height, conf, text):
        self.key = key
        self.left, self.top = left, top
        self.right, self.bottom = left + width, top + height
        self.conf = conf
        self.text = text


def run_tsv(image_path, lang=LANG, psm=PSM_PAGE, timeout=TIMEOUT_SECONDS):
    """The words tesseract reads in the image, in its reading order."""
    return collect_tsv(start_tsv(image_path, lang=lang, psm=psm), timeout=timeout)


def start_tsv(image_path="stdin", lang=LANG, psm=PSM_PAGE):
    """Starts tesseract on the image file, or with "stdin" on the image bytes
    that collect_tsv hands it later. Tesseract loads its language data
    before it reads the image, so a caller that still has to prepare the
    image does so while that runs."""
    exe = program()
    if not exe:
        raise OcrFailure("本机未安装 tesseract")
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    stdin = subprocess.PIPE if image_path == "stdin" else subprocess.DEVNULL
    try:
        return subprocess.Popen([exe, image_path, "stdout", "-l", lang, "--psm", str(psm), "tsv"],
                                stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    except OSError as e:
        raise OcrFailure("无法启动 tesseract: {}".format(e))


def collect_tsv(proc, image_bytes=None, timeout=TIMEOUT_SECONDS):
    """Waits for a run of start_tsv (giving it `image_bytes` when it reads
    standard input) and returns its words; a run past `timeout` seconds is
    killed."""
    try:
        out, err = proc.communicate(input=image_bytes, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise OcrFailure("tesseract 超过 {} 秒未完成".format(timeout))
    except OSError as e:  # it ended before it took the image
        proc.kill()
        out, err = proc.communicate()
        if proc.returncode == 0:
            raise OcrFailure("tesseract 未读取图像: {}".format(e))
    if proc.returncode != 0:
        detail = " ".join(err.decode("utf-8", "replace").split())[-300:]
        raise OcrFailure("tesseract 失败（退出码 {}）: {}".format(proc.returncode, detail))
    return parse_tsv(out.decode("utf-8", "replace"))


def abandon(proc):
    """Stops a run of start_tsv whose image will not come."""
    try:
        proc.kill()
        proc.communicate()
    except OSError:
        pass


def parse_tsv(tsv):
    words = []
    for row in tsv.splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5":
            continue
        text = cols[11].strip()
        if not text:
            continue
        try:
            key = (int(cols[1]), int(cols[2]), int(cols[3]), int(cols[4]))
            left, top, width, height = (int(c) for c in cols[6:10])
            conf = float(cols[10])
        except ValueError:
            continue
        words.append(Word(key, left, top, width, height, conf, text))
    return words


class Line:
    def __init__(self, words):
        self.words = words
        self.key = words[0].key[:3]
        self.left = min(w.left for w in words)
        self.top = min(w.top for w in words)
        self.right = max(w.right for w in words)
        self.bottom = max(w.bottom for w in words)
        self.text = join_pieces(w.text for w in words)

    @property
    def height(self):
        return self.bottom - self.top


def lines(words):
    out = []
    current = []
    for w in words:
        if current and w.key != current[-1].key:
            out.append(Line(current))
            current = []
        current.append(w)
    if current:
        out.append(Line(current))
    return out


def mean_confidence(words):
    """Mean word confidence as 0..1 (tesseract's -1 rows left out)."""
    confs = [w.conf for w in words if w.conf >= 0]
    return round(sum(confs) / len(confs) / 100.0, 4) if confs else 0.0


class Paragraph:
    def __init__(self, group):
        self.lines = group
        self.text = join_wrapped_lines(line.text for line in group)
        self.left = min(line.left for line in group)
        self.top = min(line.top for line in group)
        self.right = max(line.right for line in group)
        self.bottom = max(line.bottom for line in group)
        self.confidence = mean_confidence([w for line in group for w in line.words])


def paragraphs(all_lines):
    """Groups lines into paragraphs: a new one starts at a new tesseract
    block or paragraph, after a vertical gap of more than 0.8 line heights,
    or after a line that stops well short of the text's right edge."""
    import statistics  # only the page reading needs it; the region OCR starts faster without

    if not all_lines:
        return []
    height = statistics.median(line.height for line in all_lines) or 1
    right_edge = max(line.right for line in all_lines)
    groups = [[all_lines[0]]]
    for prev, line in zip(all_lines, all_lines[1:]):
        new = (line.key[:3] != prev.key[:3] or line.top - prev.bottom > 0.8 * height
               or prev.right < right_edge - 2 * height)
        if new:
            groups.append([line])
        else:
            groups[-1].append(line)
    return [Paragraph(g) for g in groups]


# -- page orientation -----------------------------------------------------------

OSD_LANG = "osd"
# Below this orientation confidence tesseract's answer is a guess: the page is
# taken as upright. Longest side of the copy it judges (it looks at the
# shapes of characters, which survive this scale).
OSD_MIN_CONFIDENCE = 1.0
OSD_MAX_SIDE = 1600
OSD_TIMEOUT_SECONDS = 60


def osd_usable():
    """Whether orientation detection (tesseract-ocr-osd) is installed."""
    return OSD_LANG in languages()


def parse_osd(text):
    """(clockwise degrees that make the page upright, confidence) from
    tesseract's --psm 0 report, or None when it holds no answer."""
    rotate = confidence = None
    for line in text.splitlines():
        key, _, value = line.partition(":")
        try:
            if key.strip() == "Rotate":
                rotate = int(value.strip())
            elif key.strip() == "Orientation confidence":
                confidence = float(value.strip())
        except ValueError:
            return None
    if rotate not in (0, 90, 180, 270) or confidence is None:
        return None
    return rotate, confidence


def orientation(image):
    """Clockwise degrees (0, 90, 180 or 270) that turn the PIL `image`
    upright, judged by tesseract's orientation detection; 0 when it is not
    installed, finds too little text or is unsure."""
    if not program() or not osd_usable():
        return 0
    import io

    grey = image.convert("L")
    scale = OSD_MAX_SIDE / max(grey.size)
    if scale < 1:
        grey = grey.resize((max(1, int(grey.width * scale)), max(1, int(grey.height * scale))))
    buf = io.BytesIO()
    grey.save(buf, format="PNG", compress_level=1)
    env = dict(os.environ, OMP_THREAD_LIMIT="1")
    try:
        proc = subprocess.run([program(), "stdin", "stdout", "--psm", "0", "-l", OSD_LANG], input=buf.getvalue(),
                              capture_output=True, timeout=OSD_TIMEOUT_SECONDS, env=env)
    except (OSError, subprocess.SubprocessError):
        return 0
    found = parse_osd(proc.stdout.decode("utf-8", "replace"))
    if found is None or found[1] < OSD_MIN_CONFIDENCE:
        return 0
    return found[0]
