#!/usr/bin/python3
"""A new user's round through the court engine commands of the real program
(`kestrelmound --serve` on a fresh vault): the status of an empty engines
folder, the download refused before consent, and, once consent is given, a
build without configured digests refusing the first pack before any request
with exactly one "error" event; the removal then answers a clean status.
Exits 0 printing "ok" when every step answers as expected.

usage: engines_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import expect, serve_round  # noqa: E402

EVENT = "court-model-download-progress"


def steps(serve, events, home):
    status = serve.call("get_court_models_status")
    expect("status answers", status[0], "ok")
    s = status[1]
    expect("status keys", list(s), ["confirmed", "platform", "models_dir", "acoustic_ready",
                                    "acoustic_upgrade_available", "llama_runtime_ready", "gemma_weights_ready",
                                    "ollama_reachable", "ollama_gemma_installed", "all_ready", "downloading",
                                    "disk_usage_bytes", "total_download_bytes"])
    expect("platform", s["platform"], "linux-x86_64")
    expect("nothing on disk", (s["acoustic_ready"], s["llama_runtime_ready"], s["gemma_weights_ready"],
                               s["disk_usage_bytes"], s["downloading"]), (False, False, False, 0, False))
    expect("folder beside the database", s["models_dir"].endswith(os.path.join("out", "vault", "court_models")),
           True)
    expect("download before consent", serve.call("start_court_models_download"),
           ("err", "请先手动确认开启开庭模式本地模型"))

    expect("consent", serve.call("update_settings", {"payload": {"court_enabled_confirmed": True}})[0], "ok")
    answer = serve.call("start_court_models_download")
    expect("unconfigured digest", answer, ("err", "未配置下载校验值（SHA-256）: 实时音字与声纹引擎 (SenseVoice + CAM++)"))
    name, payload = events.wait_for(lambda n, p: n == EVENT)
    expect("one error event", payload, {"stage": "error", "label": answer[1], "downloaded_bytes": 0,
                                        "total_bytes": 0, "percent": 0.0, "speed_bps": 0, "error": answer[1]})

    removed = serve.call("remove_court_local_models")
    expect("removal answers", removed[0], "ok")
    expect("nothing left", (removed[1]["disk_usage_bytes"], removed[1]["confirmed"], removed[1]["downloading"]),
           (0, True, False))
    expect("folder gone", os.path.exists(s["models_dir"]), False)
    later = [p for n, p in events.items if n == EVENT]
    expect("exactly one final event", len(later), 1)


def main(argv):
    return serve_round(argv, lambda serve, home: steps(serve, serve.events(), home))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
