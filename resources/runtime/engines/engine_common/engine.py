"""The frame every engine runs in: its command line, the run configuration
read from standard input, the event lines on standard output, the keys that
must never be printed, and the mapping of failures to exit codes.

    def work(ctx):
        ctx.events.emit("page_started", page=1, total=1)
        ...
    sys.exit(run_engine("office-parsing", sys.argv[1:], work))

Exit codes (the back end judges an engine by them): 0 success, 2 a command
line it cannot parse, 3 an item failure or a crash, 4 quota, 5 network,
6 key or model of the vision model. Never 1: the back end counts exit 1
plus an existing blocks.jsonl as a success.
"""

import argparse
import errno
import fcntl
import json
import os
import re
import _thread
import stat
import sys
import time

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_ITEM_FAILED = 3
EXIT_QUOTA = 4
EXIT_NETWORK = 5
EXIT_AUTH_OR_MODEL = 6

# Categories the back end maps exit codes 4, 5 and 6 to; the error line
# carries the same one so its tally agrees.
CATEGORY_FOR_EXIT = {
    EXIT_QUOTA: "QUOTA_EXHAUSTED",
    EXIT_NETWORK: "NETWORK_ERROR",
    EXIT_AUTH_OR_MODEL: "AUTH_OR_MODEL_ERROR",
}

# Options that take a value: "--opt value" is rewritten "--opt=value" so a
# value beginning with "-" is never read as an option.
VALUE_OPTIONS = ("--input", "--output", "--sheets-json", "--pages")
# How often an engine looks whether the process that started it is still
# there.
PARENT_WATCH_SECONDS = 0.5


class EngineFailure(Exception):
    """A failure the engine knows: `category` goes on the error line,
    `message` (one line, Chinese, no key) on standard error, `exit_code`
    is 3 unless the vision model failed."""

    def __init__(self, category, message, exit_code=EXIT_ITEM_FAILED):
        super().__init__(message)
        self.category = category
        self.message = message
        self.exit_code = exit_code


class Secrets:
    """The keys of the run configuration. Everything the engine prints or
    writes passes through `scrub`, so a library message that quotes a
    header (urllib does) cannot carry a key out."""

    def __init__(self):
        self._values = []

    def add(self, value):
        if isinstance(value, str) and len(value.strip()) >= 4:
            for v in (value, value.strip()):
                if v not in self._values:
                    self._values.append(v)
            self._values.sort(key=len, reverse=True)

    def scrub(self, text):
        text = str(text)
        for v in self._values:
            text = text.replace(v, "***")
            # repr() of bytes or an escaped form of the same key.
            escaped = v.encode("unicode_escape").decode("ascii")
            if escaped != v:
                text = text.replace(escaped, "***")
        return text


class Events:
    """Event lines on standard output, one compact JSON object per line,
    flushed at once and safe to call from worker threads. A closed
    standard output (the back end stopped reading) silences them; the run
    itself goes on, since the back end judges it by its exit and files."""

    def __init__(self, enabled, secrets):
        self._enabled = enabled
        self._secrets = secrets
        # _thread's lock: the threading module costs a text file's child 1 ms.
        self._lock = _thread.allocate_lock()
        self._out = getattr(sys.stdout, "buffer", None)

    def emit(self, event, **fields):
        if not self._enabled or self._out is None:
            return
        record = {"event": event}
        record.update({k: v for k, v in fields.items() if v is not None})
        line = self._secrets.scrub(json.dumps(record, ensure_ascii=False, separators=(",", ":")))
        with self._lock:
            try:
                self._out.write(line.encode("utf-8", "replace") + b"\n")
                self._out.flush()
            except (OSError, ValueError):
                self._out = None


class Config:
    """The run configuration: `vlm` and `asr` endpoints, `options`,
    `case_id` and `security_level`. Missing or mistyped members read as
    empty texts and defaults, so an older back end's document still runs."""

    def __init__(self, doc):
        self._doc = doc if isinstance(doc, dict) else {}
        self.case_id = _text(self._doc.get("case_id"))
        self.security_level = _text(self._doc.get("security_level")).strip()
        self.vlm = Endpoint(self._doc.get("vlm"))
        self.asr = Endpoint(self._doc.get("asr"))
        self._options = self._doc.get("options") if isinstance(self._doc.get("options"), dict) else {}

    def option_int(self, key, default, low, high):
        value = self._options.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return default
        return max(low, min(high, int(value)))

    def option_text(self, key, default):
        value = self._options.get(key)
        return value.strip() if isinstance(value, str) and value.strip() else default


class Endpoint:
    def __init__(self, doc):
        doc = doc if isinstance(doc, dict) else {}
        self.provider = _text(doc.get("provider")).strip()
        self.base_url = _text(doc.get("base_url")).strip()
        self.model = _text(doc.get("model")).strip()
        self.api_key = _text(doc.get("api_key")).strip()


def _text(value):
    return value if isinstance(value, str) else ""


class Context:
    """What `work` gets: the parsed arguments, the configuration, the event
    lines and the secrets."""

    def __init__(self, engine, args, config, events, secrets):
        self.engine = engine
        self.args = args
        self.config = config
        self.events = events
        self.secrets = secrets
        # The source as given (qa_report.json records it verbatim) and as
        # opened (relative paths are taken from the working folder).
        self.input_as_given = args.input
        self.input_path = os.path.abspath(args.input)
        self.output = os.path.abspath(args.output)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write("{}: {}\n".format(self.prog, message))
        raise SystemExit(EXIT_USAGE)


def join_option_values(argv, value_options=VALUE_OPTIONS):
    """Rewrites "--opt value" as "--opt=value" for the value options, as
    the case-processing tool does (its rewriting is the one both use);
    everything after a bare "--" is left alone."""
    from core import cli as core_cli  # the case tool's frame is only needed here

    return core_cli.join_option_values(argv, value_options)


def parse_args(engine, argv):
    from core import cli as core_cli

    parser = _Parser(prog=engine, allow_abbrev=False, formatter_class=core_cli.fixed_width_formatter)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--event-stream", action="store_true")
    parser.add_argument("--sheets-json")
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--pages")
    return parser.parse_args(join_option_values(list(argv)))


# The run folder's lock file: held exclusively for the whole run, so two
# engines never write one run folder at the same time.
LOCK_FILE = ".lock"

# The open lock file of this run; closed (and the lock released) only when
# the process ends.
_run_lock = None


def _lock_run_folder(output):
    """Creates the run folder when it is missing and takes the exclusive
    lock on RUN/.lock without waiting: a run folder another engine is
    writing fails this item (RUN_BUSY) before anything in it is touched.
    Fails when the run folder is not a folder."""
    global _run_lock
    try:
        st = os.lstat(output)
        if not stat.S_ISDIR(st.st_mode):
            raise EngineFailure("OUTPUT_INVALID", "输出目录不是文件夹: {}".format(output))
    except FileNotFoundError:
        try:
            os.makedirs(output, exist_ok=True)
        except OSError as e:
            raise EngineFailure("OUTPUT_INVALID", "无法创建运行目录: {}".format(e.strerror or e))
    try:
        fd = os.open(os.path.join(output, LOCK_FILE), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    except OSError as e:
        raise EngineFailure("OUTPUT_INVALID", "无法打开运行目录的锁文件: {}".format(e.strerror or e))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
            raise EngineFailure("RUN_BUSY", "运行目录正被另一个解析进程使用，本次未写入: {}".format(output))
        raise EngineFailure("OUTPUT_INVALID", "无法锁定运行目录: {}".format(e.strerror or e))
    _run_lock = fd


def _remove_stale_output(output):
    """Deletes a blocks.jsonl an earlier run left: from here on only this
    run's success may create it. Runs with the run folder's lock held."""
    target = os.path.join(output, "blocks.jsonl")
    try:
        if os.path.isdir(target) and not os.path.islink(target):
            raise EngineFailure("OUTPUT_INVALID", "运行目录中的 blocks.jsonl 是文件夹，无法写入结果")
        os.unlink(target)
    except FileNotFoundError:
        pass


# The temporary names a run writes beside its files before renaming them
# into place (runfolder.py): "<name>.tmp-<pid>", a page image's
# "<name>.tmp-<pid>.png", and the streamed ".blocks.body" and ".transcript".
_TEMP_NAME = re.compile(r"^.+\.tmp-([0-9]+)(?:\.png)?$")
# The folders of a run that hold them.
_TEMP_FOLDERS = ("", "_pages", "_cache")


def _writer_gone(pid):
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        # Another user's process: alive.
        return False
    return False


def _remove_dead_writers_temps(output):
    """Deletes the temporary files of runs killed before they finished
    (a 1,200-page body is megabytes), each only once the process its name
    carries is gone. Runs with the run folder's lock held, so no other
    engine is writing here; the process check keeps even so a file of a
    writer still alive."""
    for sub in _TEMP_FOLDERS:
        folder = os.path.join(output, sub)
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            found = _TEMP_NAME.match(entry.name)
            if not found or not _writer_gone(int(found.group(1))):
                continue
            try:
                if entry.is_file(follow_symlinks=False) or entry.is_symlink():
                    os.unlink(entry.path)
            except OSError:
                pass


def _read_config(args, secrets):
    if not args.config_stdin:
        return Config({})
    data = sys.stdin.buffer.read()
    try:
        doc = json.loads(data.decode("utf-8")) if data.strip() else {}
    except (UnicodeDecodeError, ValueError):
        raise EngineFailure("CONFIG_INVALID", "运行配置不是有效的 JSON")
    config = Config(doc)
    secrets.add(config.vlm.api_key)
    secrets.add(config.asr.api_key)
    return config


def check_input(path):
    """Refuses anything but a non-empty regular file before it is opened:
    opening a FIFO for reading would block for ever."""
    try:
        st = os.stat(path)
    except OSError as e:
        raise EngineFailure("INPUT_MISSING", "源文件不存在或无法读取: {}".format(e.strerror or e))
    if not stat.S_ISREG(st.st_mode):
        raise EngineFailure("INPUT_NOT_REGULAR", "源文件不是普通文件（目录、管道或设备），已拒绝")
    if st.st_size == 0:
        raise EngineFailure("INPUT_EMPTY", "源文件为空（0 字节）")
    return st


def one_line(text):
    return " ".join(str(text).split())


def _end_with_parent():
    """Ends this engine when the process that started it is gone: the back
    end killed (or crashed) leaves no one to read the run, and an orphan
    would read the remaining pages of a long scan for minutes, writing into
    a run folder the next start imports from. A thread of _thread's (not
    threading's, whose import a text file's child would pay) that holds no
    lock, so the engine's forks stay sound."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(PARENT_WATCH_SECONDS)
        os._exit(EXIT_ITEM_FAILED)

    _thread.start_new_thread(watch, ())


def run_engine(engine, argv, work):
    """Runs `work(ctx)` in the frame above and returns the exit code."""
    secrets = Secrets()
    events = None
    _end_with_parent()
    try:
        args = parse_args(engine, argv)
        events = Events(args.event_stream, secrets)
        events.emit("init", engine=engine, input_name=os.path.basename(args.input))
        _lock_run_folder(os.path.abspath(args.output))
        _remove_stale_output(os.path.abspath(args.output))
        _remove_dead_writers_temps(os.path.abspath(args.output))
        config = _read_config(args, secrets)
        check_input(args.input)
        ctx = Context(engine, args, config, events, secrets)
        code = work(ctx)
        return EXIT_OK if code is None else int(code)
    except EngineFailure as failure:
        category = CATEGORY_FOR_EXIT.get(failure.exit_code, failure.category)
        message = secrets.scrub(one_line(failure.message))
        events.emit("error", error_category=category, code=failure.category, message=message)
        _write_stderr(message)
        return failure.exit_code if failure.exit_code != 1 else EXIT_ITEM_FAILED
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else EXIT_USAGE
        return EXIT_ITEM_FAILED if code == 1 else code
    except BaseException as e:  # noqa: BLE001 - a crash exits 3 with its traceback, never 1
        import traceback  # only a crash needs it

        _write_stderr(secrets.scrub(traceback.format_exc()).rstrip())
        if events is not None:
            events.emit("error", error_category="ENGINE_CRASH", code="ENGINE_CRASH",
                        message=secrets.scrub(one_line("{}: {}".format(type(e).__name__, e)))[:500])
        return EXIT_ITEM_FAILED


def _write_stderr(text):
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
