#!/usr/bin/python3
"""A new user's account round through the browser host of the real program:
the signed-out status under an empty home, a pinned gateway that survives a
restart in a session file without tokens, a refused plain-http gateway, and
"auto" under the override variable, which saves the automatic choice and
probes nothing. Exits 0 when every step answers as expected.

usage: account_round.py <program> <scratch folder>
"""

import json
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Serve, expect, new_user_env, verdict  # noqa: E402

KEYS = ["logged_in", "device_hash", "device_name", "platform", "api_base_url", "gateway_mode",
        "detected_country", "gateway_region_label", "account", "email"]
FILE_KEYS = ["api_base_url", "gateway_mode", "last_detected_country", "last_resolved_gateway",
             "pending_otp_gateway", "token_gateway", "cached_account"]


def main(argv):
    program, scratch = argv[1], argv[2]
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    folder = os.path.join(home, ".kestrelmound")
    session_file = os.path.join(folder, "account.secret.json")
    # Never the developer's own keyring: the round signs out and would erase
    # a real session's tokens there.
    env = new_user_env(home, {"KM_API_BASE_URL": None, "KM_CN_API_BASE_URL": None,
                              "DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None})
    log = os.path.join(scratch, "server.log")

    def run():
        with Serve(program, env, log) as serve:
            invoke = serve.invoker(60)
            status = invoke("get_auth_status")
            expect("status keys", list(status), KEYS)
            expect("signed out", status["logged_in"], False)
            expect("platform", status["platform"], "linux")
            expect("automatic", status["gateway_mode"], "auto")
            expect("label", status["gateway_region_label"], "自动按 IP 分配（大陆阿里云 · 海外 Cloudflare）")
            expect("hash length", len(status["device_hash"]), 64)
            expect("folder made", stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            expect("no session file yet", os.path.exists(session_file), False)

            pinned = invoke("auth_set_api_base_url", {"url": "https://gw.example.com/base/"})
            expect("pinned", (pinned["gateway_mode"], pinned["api_base_url"]), ("manual", "https://gw.example.com/base"))
            expect("file mode", stat.S_IMODE(os.stat(session_file).st_mode), 0o600)
            with open(session_file, encoding="utf-8") as f:
                expect("file keys", list(json.load(f)), FILE_KEYS)

            kind, text = serve.call("auth_set_api_base_url", {"url": "http://gw.example.com"})
            expect("plain http refused", (kind, text.startswith("明文 http:// 网关只允许本机地址")), ("err", True))

        # A restart keeps the pinned gateway; "auto" under the override
        # probes nothing and saves the automatic choice.
        env["KM_API_BASE_URL"] = "http://127.0.0.1:9/"
        with Serve(program, env, log) as serve:
            invoke = serve.invoker(60)
            expect("override label", invoke("get_auth_status")["gateway_region_label"], "环境变量指定网关")
            automatic = invoke("auth_set_api_base_url", {"url": "auto"})
            expect("override reported", automatic["api_base_url"], "http://127.0.0.1:9")
            with open(session_file, encoding="utf-8") as f:
                saved = json.load(f)
            expect("saved automatic", (saved["gateway_mode"], saved["api_base_url"]), ("auto", ""))
            expect("signed out", invoke("auth_logout")["logged_in"], False)

    return verdict(run)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
