"""Forked workers of a side process: a worker whose parent dies goes with it
and never holds the parent's output open (the back end reads that output to
its end), and an interpreter without fork reads in one process."""

import os
import subprocess
import sys
import textwrap
import time
import unittest

from core import extract

# A parent that forks two pool workers (each tied to it, as the rules'
# readers are), prints their pids and dies at once without shutting the
# pool down, as a killed extraction would.
PARENT = textwrap.dedent("""
    import concurrent.futures, multiprocessing, os, sys, time
    from core.common import tie_worker_to_parent

    def start(parent):
        tie_worker_to_parent(parent)

    def pid():
        time.sleep(0.2)
        return os.getpid()

    pool = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork"),
                                                  initializer=start, initargs=(os.getpid(),))
    pids = {f.result() for f in [pool.submit(pid) for _ in range(4)]}
    print(" ".join(map(str, sorted(pids))), flush=True)
    os._exit(0)
""")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie waiting for its reaper is gone too.
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ForkedWorkerTest(unittest.TestCase):
    def test_a_worker_dies_with_its_parent_and_holds_no_output_open(self):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        started = time.monotonic()
        r = subprocess.run([sys.executable, "-c", PARENT], capture_output=True, text=True, timeout=30, env=env)
        # The output reached its end when the parent died, though the pool's
        # workers had not been shut down.
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(r.returncode, 0, r.stderr)
        pids = [int(p) for p in r.stdout.split()]
        self.assertTrue(pids, r)
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([p for p in pids if alive(p)], [])

    def test_without_fork_a_large_load_is_read_here(self):
        fork = os.fork
        del os.fork
        try:
            readers = extract.DocumentReaders(os.devnull, "c1")
        finally:
            os.fork = fork
        self.assertIsNone(readers.pool)


if __name__ == "__main__":
    unittest.main()
