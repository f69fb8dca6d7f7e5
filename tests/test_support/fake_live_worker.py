#!/usr/bin/python3
# A stand-in for the live worker: records how it was started and every byte
# it receives, and behaves as the file "fake_worker_mode" in its working
# folder says: "normal" (prints ready, copies its input until the end),
# "ignore_input" (prints ready, never reads), "crash" (prints ready, exits),
# "lines" (prints the lines of "fake_worker_lines", then copies its input).
import json
import os
import sys
import time


def main():
    mode = "normal"
    if os.path.exists("fake_worker_mode"):
        with open("fake_worker_mode") as f:
            mode = f.read().strip()
    # Written under another name first: the test reads it as soon as it exists.
    with open("fake_worker_start.part", "w") as f:
        json.dump({
            "script": sys.argv[0],
            "argv": sys.argv[1:],
            "cwd": os.getcwd(),
            "pid": os.getpid(),
            "PYTHONUNBUFFERED": os.environ.get("PYTHONUNBUFFERED"),
            "PYTHONUTF8": os.environ.get("PYTHONUTF8"),
        }, f)
    os.rename("fake_worker_start.part", "fake_worker_start.json")
    out = sys.stdout.buffer
    out.write(b'{"event":"ready"}\n')
    out.flush()
    if mode == "crash":
        return
    if mode == "ignore_input":
        while True:
            time.sleep(60)
    if mode == "lines":
        with open("fake_worker_lines", "rb") as f:
            out.write(f.read())
        out.flush()
    with open("fake_worker_stdin.part", "wb") as rec:
        while True:
            chunk = sys.stdin.buffer.read1(65536)
            if not chunk:
                break
            rec.write(chunk)
            rec.flush()
    os.rename("fake_worker_stdin.part", "fake_worker_stdin.bin")


main()
