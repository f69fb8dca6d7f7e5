"""What every engine shares, run through real children: inputs refused
before they are opened, a stale blocks.jsonl removed whatever happens,
option values beginning with "-", the exit codes of usage errors and of a
broken installation, and keys kept out of every output."""

import fcntl
import json
import os
import shutil
import subprocess
import time
import unittest

from engines.harness import (ENGINES, KEY, MEDIA, OFFICE, PYTHON, SCAN, Workspace, assert_no_keys, config,
                             config_bytes, run_engine)


class InputRefusalTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_inputs_that_are_not_regular_files_are_refused_and_stale_output_removed(self):
        fifo = self.ws.path("pipe.pdf")
        os.mkfifo(fifo)
        folder = self.ws.path("folder.pdf")
        folder.mkdir()
        empty = self.ws.path("empty.txt")
        empty.write_bytes(b"")
        cases = [
            (SCAN, fifo, "INPUT_NOT_REGULAR"),
            (OFFICE, self.ws.path("pipe.txt"), "INPUT_NOT_REGULAR"),
            (SCAN, folder, "INPUT_NOT_REGULAR"),
            (OFFICE, empty, "INPUT_EMPTY"),
            (MEDIA, self.ws.path("missing.mp3"), "INPUT_MISSING"),
        ]
        os.mkfifo(self.ws.path("pipe.txt"))
        for script, src, category in cases:
            with self.subTest(engine=script.name, src=src.name):
                out = self.ws.path("run-" + src.name)
                out.mkdir(exist_ok=True)
                (out / "blocks.jsonl").write_text('{"record":"document"}\n')
                # A FIFO opened for reading would block: the child's time limit would fail the test.
                run = run_engine(script, src, out, cfg=config(asr_url="http://127.0.0.1:9/v1"))
                self.assertEqual(run.code, 3, run)
                self.assertEqual(run.kinds, ["init", "error"])
                self.assertEqual(run.error()["error_category"], category)
                self.assertFalse((out / "blocks.jsonl").exists())
                assert_no_keys(self, run)

    def test_output_that_is_not_a_folder_is_refused(self):
        src = self.ws.path("a.txt")
        src.write_text("text")
        out = self.ws.path("out")
        out.write_text("a file")
        run = run_engine(OFFICE, src, out)
        self.assertEqual((run.code, run.error()["error_category"]), (3, "OUTPUT_INVALID"), run)
        self.assertEqual(out.read_text(), "a file")


class RunFolderLockTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_a_run_folder_another_engine_holds_fails_the_item_and_is_left_alone(self):
        src = self.ws.path("a.txt")
        src.write_text("本次内容", encoding="utf-8")
        out = self.ws.path("run")
        out.mkdir()
        (out / "blocks.jsonl").write_text('{"record":"document","by":"the other run"}\n')
        before = sorted(p.name for p in out.iterdir())
        with open(out / ".lock", "a+b") as held:
            fcntl.flock(held.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            for script in (SCAN, OFFICE, MEDIA):
                with self.subTest(engine=script.name):
                    run = run_engine(script, src, out)
                    self.assertEqual(run.code, 3, run)
                    self.assertEqual(run.kinds, ["init", "error"])
                    self.assertEqual(run.error()["error_category"], "RUN_BUSY")
                    self.assertEqual(sorted(p.name for p in out.iterdir()), sorted(before + [".lock"]))
                    self.assertIn("the other run", (out / "blocks.jsonl").read_text())

        # Once the other run let go, the folder is this run's, its temporary files gone.
        run = run_engine(OFFICE, src, out)
        self.assertEqual(run.code, 0, run)
        self.assertIn("本次内容", run.text())
        self.assertEqual([p.name for p in out.iterdir() if "tmp" in p.name], [])


class DeadWritersTempsTest(unittest.TestCase):
    """A run killed before it finished leaves its temporary files, named
    with its process id; the next run of the folder removes those whose
    writer is gone and leaves a live writer's alone."""

    def setUp(self):
        self.ws = Workspace(self)

    def test_the_next_run_removes_only_temporary_files_whose_writer_is_gone(self):
        gone = subprocess.Popen([PYTHON, "-c", "pass"])
        gone.wait()
        live = subprocess.Popen([PYTHON, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
        self.addCleanup(live.wait)
        self.addCleanup(live.stdin.close)
        src = self.ws.path("a.txt")
        src.write_text("本次内容", encoding="utf-8")
        out = self.ws.path("run")
        # A resumed run keeps the page images and the cache of the run before.
        self.assertEqual(run_engine(OFFICE, src, out, extra=["--resume"]).code, 0)
        # (name, whose, removed)
        cases = [
            (".blocks.body.tmp-{}", gone.pid, True),
            (".transcript.tmp-{}", gone.pid, True),
            ("qa_report.json.tmp-{}", gone.pid, True),
            ("_pages/page-0003.png.tmp-{}.png", gone.pid, True),
            ("_cache/page-0003.json.tmp-{}", gone.pid, True),
            (".blocks.body.tmp-{}", live.pid, False),
            ("_cache/page-0004.json.tmp-{}", live.pid, False),
            # Not a temporary name of a run: the lawyer's or another tool's.
            ("notes.tmp-{}.txt", gone.pid, False),
        ]
        for name, pid, _ in cases:
            (out / name.format(pid)).write_bytes(b"x" * 64)

        run = run_engine(OFFICE, src, out, extra=["--resume"])
        self.assertEqual(run.code, 0, run)
        self.assertIn("本次内容", run.text())
        for name, pid, removed in cases:
            with self.subTest(name=name, writer="gone" if pid == gone.pid else "live"):
                self.assertEqual((out / name.format(pid)).exists(), not removed)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(self)

    def test_values_beginning_with_a_dash(self):
        self.ws.path("-证据.txt").write_text("证据内容", encoding="utf-8")
        for args in (["--input", "-证据.txt", "--output", "-run"], ["--input=-证据.txt", "--output=-run"]):
            with self.subTest(args=args):
                shutil.rmtree(self.ws.root / "-run", ignore_errors=True)
                run = run_engine(OFFICE, None, "-run", cwd=self.ws.root,
                                 args=[*args, "--config-stdin", "--event-stream", "--pages", "-2"])
                self.assertEqual(run.code, 0, run)
                self.assertEqual(run.report()["run_config"]["input"], "-证据.txt")
                self.assertEqual(run.report()["run_config"]["pages"], "-2")
                self.assertIn("证据内容", run.text())

    def test_usage_errors_exit_2_and_bad_configuration_3(self):
        src = self.ws.path("a.txt")
        src.write_text("text")
        cases = [
            (["--output", str(self.ws.root / "r")], None, 2),
            (["--input", str(src), "--output", str(self.ws.root / "r"), "--bogus"], None, 2),
            (["--input", str(src), "--output", str(self.ws.root / "r"), "--config-stdin", "--event-stream"],
             b"{not json", 3),
        ]
        for args, stdin, code in cases:
            with self.subTest(args=args[-1]):
                run = run_engine(OFFICE, None, self.ws.root / "r", args=args, stdin=stdin or b"")
                self.assertEqual(run.code, code, run)

    def test_configuration_is_optional(self):
        src = self.ws.path("a.txt")
        src.write_text("无配置")
        run = run_engine(OFFICE, None, self.ws.root / "r", stdin=b"",
                         args=["--input", str(src), "--output", str(self.ws.root / "r"), "--event-stream"])
        self.assertEqual(run.code, 0, run)

    def test_a_broken_installation_exits_3_with_its_traceback(self):
        engines = self.ws.root / "engines"
        shutil.copytree(ENGINES, engines, ignore=shutil.ignore_patterns("__pycache__"))
        os.unlink(engines / "engine_common" / "runfolder.py")
        src = self.ws.path("a.txt")
        src.write_text("text")
        out = self.ws.path("run")
        out.mkdir()
        for script in ("office-parsing/scripts/office_runner.py", "vlm-scan-transcription/scripts/runner.py",
                       "media-transcription/scripts/media_runner.py"):
            with self.subTest(script=script):
                (out / "blocks.jsonl").write_text("stale\n")
                proc = subprocess.run([PYTHON, str(engines / script), "--input", str(src), "--output", str(out),
                                       "--config-stdin", "--event-stream"], input=config_bytes(config()),
                                      capture_output=True, timeout=120)
                self.assertEqual(proc.returncode, 3, proc.stderr)
                self.assertIn(b"Traceback", proc.stderr)
                self.assertIn(b"runfolder", proc.stderr)
                self.assertNotIn(KEY.encode(), proc.stdout + proc.stderr)
                events = [json.loads(line) for line in proc.stdout.splitlines()]
                self.assertEqual([(e["event"], e.get("error_category")) for e in events],
                                 [("init", None), ("error", "ENGINE_CRASH")])
                self.assertFalse((out / "blocks.jsonl").exists())


if __name__ == "__main__":
    unittest.main()


class OrphanTest(unittest.TestCase):
    def test_an_engine_whose_starter_died_ends(self):
        # The starter dies soon after the engine started, as a killed back
        # end does, while its engine waits for its configuration on a pipe
        # this test keeps open: nothing but the engine's own watch can end it.
        ws = Workspace(self)
        src = ws.path("a.txt")
        src.write_text("借款合同")
        read_end, write_end = os.pipe()
        starter = ("import subprocess, sys; p = subprocess.Popen(sys.argv[2:], stdin=int(sys.argv[1]), "
                   "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(int(sys.argv[1]),)); "
                   "print(p.pid, flush=True); import time; time.sleep(1)")
        try:
            r = subprocess.run([PYTHON, "-c", starter, str(read_end), PYTHON, str(OFFICE), "--input", str(src),
                                "--output", str(ws.path("run")), "--config-stdin", "--event-stream"],
                               pass_fds=(read_end,), capture_output=True, text=True, timeout=30)
            os.close(read_end)
            engine = int(r.stdout)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and _running(engine):
                time.sleep(0.05)
            self.assertFalse(_running(engine), "the engine outlived its starter")
        finally:
            os.close(write_end)


def _running(pid):
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False

