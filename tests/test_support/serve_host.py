"""The browser host for the Python test scripts: start `kestrelmound --serve`
with the environment a script gives, read its "serving" line, invoke commands
over HTTP with every call bounded, and stop it. Shared so every script starts,
speaks to and stops the program the same way a browser page would.

Scripts find this module through sys.path (their folder's ../../test_support).
"""

import json
import os
import re
import select
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

# How long the program may take to print its "serving" line.
SERVING_BOUND_S = 60


class Failed(Exception):
    pass


def expect(what, got, want):
    if got != want:
        raise Failed("%s: got %r, want %r" % (what, got, want))


class Serve:
    """One running `kestrelmound --serve`; its standard error goes to
    `log_path`. `env` changes this process's environment: a value of None
    removes the variable."""

    def __init__(self, program, env, log_path):
        full = dict(os.environ)
        for name, value in env.items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = value
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen([program, "--serve"], stdout=subprocess.PIPE, stderr=log, env=full,
                                         start_new_session=True)
        try:
            self.port, self.token = self._serving_line()
        except Failed:
            self.stop()
            raise

    def _serving_line(self):
        line = b""
        deadline = time.monotonic() + SERVING_BOUND_S
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                raise Failed("no serving line within %d s" % SERVING_BOUND_S)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise Failed("server ended before serving: see " + self.log_path)
            line += chunk
        m = re.search(rb"serving http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
        if not m:
            raise Failed("unexpected first line: %r" % line)
        return int(m.group(1)), m.group(2).decode()

    def call(self, name, args=None, timeout=60):
        """Returns ("ok", value) or ("err", text); an HTTP error or no answer
        within `timeout` seconds fails."""
        req = urllib.request.Request(
            "http://127.0.0.1:%d/__km/invoke/%s" % (self.port, name),
            data=json.dumps(args or {}).encode("utf-8"),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"},
            method="POST")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                body = json.loads(resp.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            raise Failed("%s: HTTP %d %s" % (name, e.code, e.read()[:200]))
        except TimeoutError:
            raise Failed("%s: no answer within %d s" % (name, timeout))
        if "err" in body:
            return "err", body["err"]
        return "ok", body["ok"]

    def invoker(self, timeout=60):
        """Returns invoke(name, args) answering the value; an error answer fails."""
        def invoke(name, args=None):
            kind, value = self.call(name, args, timeout)
            if kind == "err":
                raise Failed("%s answered an error: %s" % (name, value))
            return value
        return invoke

    def events(self):
        """Returns an EventStream of this program's events, already listening."""
        return EventStream(self.port, self.token)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        """SIGTERM to the program's group, SIGKILL when it has not ended in 10 s."""
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)


class EventStream:
    """The program's event stream as a page reads it (server-sent events on
    /__km/events), collected on a thread of its own: `wait_for(pred)` returns
    the first (name, payload) pred accepts, within a bound."""

    def __init__(self, port, token):
        self.items = []
        self.cond = threading.Condition()
        self.resp = urllib.request.urlopen(
            "http://127.0.0.1:%d/__km/events?token=%s" % (port, token), timeout=300)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name = None
        try:
            for raw in self.resp:
                line = raw.decode("utf-8").rstrip("\r\n")
                if line.startswith("event:"):
                    name = line[6:].strip()
                elif line.startswith("data:") and name is not None:
                    with self.cond:
                        self.items.append((name, json.loads(line[5:].strip())))
                        self.cond.notify_all()
        except (OSError, ValueError):
            pass

    def wait_for(self, pred, timeout=120):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.items:
                    if pred(*item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failed("no such event within %d s; got %r" % (timeout, self.items[-5:]))
                self.cond.wait(left)


def new_case(invoke, name, **given):
    """Creates the case `name` with every key the case dialog sends (a
    local_only civil case of the plaintiff, nothing else set, unless `given`
    says otherwise) and returns its id."""
    args = {"name": name, "caseNumber": None, "securityLevel": "local_only", "practiceArea": "civil",
            "clientSide": "plaintiff", "filingProfile": None, "sourceDir": None, "groupName": None,
            "trialStage": None, "trialStageSource": None, "clientPartyRole": ""}
    args.update(given)
    return invoke("create_case", args)["id"]


def import_one(invoke, events, case_id, path, timeout=120):
    """Imports the file `path` into the case, waits for its batch to complete
    and returns the batch's closing message."""
    job = invoke("start_import_pdf", {"req": {"case_id": case_id, "pdf_path": path, "pages": None, "replace": None}})
    _, done = events.wait_for(lambda name, p: name == "import-progress" and p["job_id"] == job
                              and p["stage"] == "batch_completed", timeout)
    return done["message"]


def new_user_env(home, extra_env=None):
    """The environment of a new user whose home is `home`: no display, and
    no vault, database or data folder given, so the program makes its
    per-user vault there; `extra_env` on top (None removes a variable)."""
    env = {"DISPLAY": None, "HOME": home, "KESTRELMOUND_VAULT_ROOT": None, "KESTRELMOUND_DB_PATH": None,
           "XDG_DATA_HOME": None}
    env.update(extra_env or {})
    return env


def verdict(run):
    """Runs run() and returns the script's exit code: 0 after printing "ok",
    1 after printing the step that failed."""
    try:
        run()
    except Failed as e:
        print("FAILED:", e)
        return 1
    print("ok")
    return 0


def serve_round(argv, steps, extra_env=None, prepare=None):
    """A new user's round: makes the empty home of the scratch folder argv[2]
    (then prepare(home), when given, puts files there), starts the program
    of argv[1] in it with new_user_env(home, extra_env) and its standard
    error in server.log beside, runs steps(serve, home), stops the program;
    returns the exit code, printing "ok" or the failed step."""
    program, scratch = argv[1], argv[2]
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    if prepare:
        prepare(home)

    def run():
        with Serve(program, new_user_env(home, extra_env), os.path.join(scratch, "server.log")) as serve:
            steps(serve, home)
    return verdict(run)


def run_round(argv, steps, timeout=60, extra_env=None, with_events=False):
    """serve_round for steps that only invoke: steps(invoke) with every call
    bounded by `timeout` seconds (steps(invoke, events) with the program's
    event stream when `with_events`)."""
    def served(serve, home):
        if with_events:
            steps(serve.invoker(timeout), serve.events())
        else:
            steps(serve.invoker(timeout))
    return serve_round(argv, served, extra_env)
