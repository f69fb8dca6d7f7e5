#!/usr/bin/python3
"""First starts of the real program (`kestrelmound --serve`) on a vault named
by KESTRELMOUND_VAULT_ROOT, on a machine without a keyring (no D-Bus session):
once on an existing empty folder, once on a folder that does not exist yet.

Each start must list zero cases (the vault gets its copy of the scripts and
its schema), answer a save of a new key with the text that the key lasts this
run only, say on stderr that keys will not persist, remove the temporaries
that interrupted writes left in the vault and the per-user folder, and make
its own folders readable by the user only. Exits 0 when all holds, else
prints what failed and exits 1.

usage: first_start.py <program> <scratch folder>
"""

import os
import stat
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, Serve, expect, verdict  # noqa: E402

KEY_TEXT = "保存配置失败: 系统密钥环不可用，密钥仅在本次运行中有效"
CANARY = "asr-canary-5f1e2d"
OLD = time.time() - 7200


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def left_over(folder, name):
    """A temporary of an interrupted write, two hours old."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("{")
    os.utime(path, (OLD, OLD))
    return path


def one_start(program, scratch, vault, label):
    user_folder = os.path.join(scratch, "home", ".kestrelmound")
    stale = []
    # Temporaries go into folders that exist: the first start makes the
    # per-user folder, the second finds one left in it.
    if os.path.isdir(user_folder):
        stale.append(left_over(user_folder, "telemetry_spool.jsonl.tmp-0123abcd"))
    if os.path.isdir(vault):
        stale.append(left_over(vault, ".deepseek.secret.json.tmp-9daa33a3"))
    log_path = os.path.join(scratch, label + ".log")
    env = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None,
           "KESTRELMOUND_DB_PATH": None, "HOME": os.path.join(scratch, "home"),
           "XDG_DATA_HOME": os.path.join(scratch, "data"), "KESTRELMOUND_VAULT_ROOT": vault}
    serve = Serve(program, env, log_path)
    try:
        expect(label + ": first list", serve.call("list_cases"), ("ok", []))
        expect(label + ": new key saved", serve.call("update_settings", {"payload": {"asr_api_key": CANARY}}),
               ("err", KEY_TEXT))
        expect(label + ": save without a new key", serve.call("update_settings",
                                                            {"payload": {"ui_lang": "en"}})[0], "ok")
    finally:
        serve.stop()
    with open(log_path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    if "will not persist" not in log:
        raise Failed(label + ": no start-up line about keys on stderr: %r" % log[:500])
    for path in stale:
        if os.path.exists(path):
            raise Failed(label + ": left-over temporary not removed: " + path)
    expect(label + ": schema copied", os.path.isfile(os.path.join(vault, "core", "schema.sql")), True)
    expect(label + ": out/vault mode", oct(mode(os.path.join(vault, "out", "vault"))), oct(0o700))
    expect(label + ": per-user folder mode", oct(mode(user_folder)), oct(0o700))
    for root, _, names in os.walk(scratch):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                if CANARY.encode() in f.read():
                    raise Failed(label + ": the key was written to " + os.path.join(root, name))


def main(argv):
    program, scratch = argv[1], argv[2]
    os.makedirs(os.path.join(scratch, "home"), exist_ok=True)

    def run():
        existing = os.path.join(scratch, "existing vault")
        os.makedirs(existing)
        os.chmod(existing, 0o755)
        one_start(program, scratch, existing, "existing")
        expect("existing vault keeps its mode", oct(mode(existing)), oct(0o755))

        fresh = os.path.join(scratch, "new", "vault")
        one_start(program, scratch, fresh, "new")
        expect("new vault mode", oct(mode(fresh)), oct(0o700))

    return verdict(run)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
