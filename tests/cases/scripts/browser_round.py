#!/usr/bin/python3
"""A new user's round through the browser host: start `kestrelmound --serve`
on a fresh vault, then over HTTP create a case, see it listed with zero
counts, rename it, group it and delete it. Exits 0 when every step answers
as expected; otherwise prints the step and its answer and exits 1.

usage: browser_round.py <program> <scratch folder>
"""

import json
import os
import re
import select
import signal
import subprocess
import sys
import urllib.error
import urllib.request

COUNTS = ("doc_count", "page_count", "block_count", "pending_count", "low_confidence_pending_count",
          "stamp_count", "finance_count", "person_count", "event_count", "anomaly_count",
          "redaction_enabled_count", "redaction_total_count")


class Failed(Exception):
    pass


def start(program, scratch, extra_env=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    # A new user: an empty home, no vault or database given, so the program
    # makes its per-user vault and copies its scripts there.
    env["HOME"] = os.path.join(scratch, "home")
    for name in ("KESTRELMOUND_VAULT_ROOT", "KESTRELMOUND_DB_PATH", "XDG_DATA_HOME"):
        env.pop(name, None)
    env.update(extra_env or {})
    os.makedirs(env["HOME"], exist_ok=True)
    log = open(os.path.join(scratch, "server.log"), "wb")
    proc = subprocess.Popen([program, "--serve"], stdout=subprocess.PIPE, stderr=log, env=env,
                            start_new_session=True)
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        if not ready:
            raise Failed("no serving line within 60 s")
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            raise Failed("server ended before serving: see " + log.name)
        line += chunk
    m = re.search(rb"serving http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
    if not m:
        raise Failed("unexpected first line: %r" % line)
    return proc, int(m.group(1)), m.group(2).decode()


def invoker(port, token, timeout=60):
    def invoke(name, args=None):
        req = urllib.request.Request(
            "http://127.0.0.1:%d/__km/invoke/%s" % (port, name),
            data=json.dumps(args or {}).encode("utf-8"),
            headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"},
            method="POST")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                body = json.loads(resp.read().decode("utf-8"))
        except urllib.error.HTTPError as e:
            raise Failed("%s: HTTP %d %s" % (name, e.code, e.read()[:200]))
        except TimeoutError:
            raise Failed("%s: no answer within %d s" % (name, timeout))
        if "err" in body:
            raise Failed("%s answered an error: %s" % (name, body["err"]))
        return body["ok"]
    return invoke


def expect(what, got, want):
    if got != want:
        raise Failed("%s: got %r, want %r" % (what, got, want))


def round_trip(invoke):
    expect("first list", invoke("list_cases"), [])
    created = invoke("create_case", {"name": "张三诉李四买卖合同纠纷", "caseNumber": None, "securityLevel": "byok",
                                     "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                     "sourceDir": None, "groupName": None, "trialStage": None,
                                     "trialStageSource": None, "clientPartyRole": ""})
    case_id = created["id"]
    listed = invoke("list_cases")
    expect("cases listed", [c["id"] for c in listed], [case_id])
    for key in COUNTS:
        expect("count " + key, listed[0][key], 0)
    expect("first key", next(iter(listed[0])), "id")

    renamed = invoke("update_case", {"caseId": case_id, "name": "张三诉李四（二审）", "securityLevel": "byok",
                                     "practiceArea": "civil", "trialStage": "second_instance"})
    expect("renamed", renamed["name"], "张三诉李四（二审）")
    expect("stage", renamed["trial_stage"], "second_instance")

    expect("group created", invoke("create_case_group", {"name": "进行中"}), ["进行中"])
    grouped = invoke("set_case_group", {"caseId": case_id, "groupName": "进行中"})
    expect("grouped", grouped["group_name"], "进行中")
    expect("groups listed", invoke("list_case_groups"), ["进行中"])
    expect("case in its group", invoke("list_cases")[0]["group_name"], "进行中")

    expect("deleted", invoke("delete_case", {"caseId": case_id}), None)
    expect("last list", invoke("list_cases"), [])


def run(argv, steps, timeout=60, extra_env=None):
    """Starts the program on the scratch folder of argv (with `extra_env` on
    top of its environment), runs steps(invoke) with every call bounded by
    `timeout` seconds, stops the program; returns the exit code."""
    program, scratch = argv[1], argv[2]
    proc = None
    try:
        proc, port, token = start(program, scratch, extra_env)
        steps(invoker(port, token, timeout))
    except Failed as e:
        print("FAILED:", e)
        return 1
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(proc.pid, signal.SIGKILL)
    print("ok")
    return 0


def main(argv):
    return run(argv, round_trip)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
