#!/usr/bin/python3
"""A lawyer's round through the AI client commands of the real program
(`kestrelmound --serve` with a home of its own holding a stale Kimi entry, a
Cursor folder and a broken Claude Code file): the start-up repair rewrites
Kimi's entry, the catalogue shows the clients found, one click connects
Cursor, connecting every detected client leaves the broken file as it was
and names its failure, and the removal takes the entry out again. Exits 0
printing "ok" when every step answers as expected.

usage: clients_round.py <program> <scratch folder>
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "test_support"))
from serve_host import Failed, expect, serve_round  # noqa: E402

# The start-up thread repairs Kimi once, soon after the program serves.
REPAIR_BOUND_S = 30
BROKEN = '{"projects": {'


def entry_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("mcpServers", {}).get("kestrelmound")
    except (OSError, ValueError):
        return None


def steps(serve, home):
    kimi = os.path.join(home, ".kimi", "mcp.json")
    deadline = time.monotonic() + REPAIR_BOUND_S
    while (entry_of(kimi) or {}).get("deferred") is not False:
        if time.monotonic() > deadline:
            raise Failed("Kimi's entry was not repaired within %d s: %r" % (REPAIR_BOUND_S, entry_of(kimi)))
        time.sleep(0.1)
    with open(kimi + ".bak", encoding="utf-8") as f:
        expect("the stale file is the backup", json.load(f)["mcpServers"]["kestrelmound"]["deferred"], True)

    invoke = serve.invoker()
    catalogue = invoke("get_mcp_client_configs")
    expect("server key", catalogue["server_key"], "kestrelmound")
    expect("ten clients", len(catalogue["clients"]), 10)
    flags = {c["id"]: (c["detected"], c["installed"]) for c in catalogue["clients"]}
    expect("flags", flags, {"workbuddy": (False, False), "claude_desktop": (False, False),
                            "claude_code": (True, False), "cursor": (True, False), "codex": (False, False),
                            "gemini_cli": (False, False), "windsurf": (False, False), "kimi_work": (True, True),
                            "deepseek_harness": (False, False), "generic_mcp": (False, False)})
    expect("repaired with the catalogue's launch", entry_of(kimi)["command"], catalogue["command"])

    expect("connect Cursor", invoke("install_mcp_config", {"clientId": "cursor"}),
           "✓ 已成功连接到 Cursor！请退出并重新打开一次 Cursor，即可直接在对话里查阅您勾选的案件。")
    cursor = entry_of(os.path.join(home, ".cursor", "mcp.json"))
    expect("Cursor's entry", (cursor["command"], cursor["args"]), (catalogue["command"], catalogue["args"]))

    every = invoke("install_all_detected_mcp_configs")
    expect("installed", (every["count"], every["installed"]), (2, ["Cursor", "Kimi 工作台"]))
    expect("failed", len(every["failed"]), 1)
    expect("failure named", every["failed"][0].startswith("Claude Code: 原 JSON 配置文件语法有误，已中止写入以免覆盖: "), True)
    with open(os.path.join(home, ".claude.json"), encoding="utf-8") as f:
        expect("broken file untouched", f.read(), BROKEN)

    expect("remove Kimi", invoke("uninstall_mcp_config", {"clientId": "kimi_work"}),
           "已从 Kimi Work / Kimi Code 配置中移除 kestrelmound（原文件已备份 .bak）")
    expect("Kimi's entry gone", entry_of(kimi), None)
    expect("copy by hand", serve.call("install_mcp_config", {"clientId": "generic_mcp"}),
           ("err", "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中"))


def prepare(home):
    os.makedirs(os.path.join(home, ".kimi"))
    os.makedirs(os.path.join(home, ".cursor"))
    with open(os.path.join(home, ".kimi", "mcp.json"), "w", encoding="utf-8") as f:
        json.dump({"mcpServers": {"kestrelmound": {"command": "old", "deferred": True}}}, f)
    with open(os.path.join(home, ".claude.json"), "w", encoding="utf-8") as f:
        f.write(BROKEN)


def main(argv):
    return serve_round(argv, steps, extra_env={"APPDATA": None}, prepare=prepare)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
