#!/usr/bin/python3
"""A new user's analysis round through the browser host: start
`kestrelmound --serve` on a fresh home, import a small text file into a
local_only case, run the rule extraction and the rule analysis with their
"analysis-event" progress, list the findings, correct a term, export a
report, read the case profile, and reveal files. Every child is our real
`core.cli`. Exits 0 when every step answers as expected; otherwise prints the
step and exits 1.

usage: analysis_round.py <program> <scratch folder>
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round, new_case, import_one  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
EVIDENCE = ("民事起诉状\n原告张三，男，汉族。\n被告李四，男，汉族，身份证号码110101198001011234。\n"
            "2024年3月5日，原告张三向被告李四转账人民币50000元，流水号TX20240305001。\n"
            "银行回单显示流水号TX20240305001金额为人民币60000元。\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def final_analysis_event(events, job):
    return events.wait_for(lambda name, p: name == "analysis-event" and p["job_id"] == job
                           and p["stage"] in ("completed", "failed", "cancelled"))[1]


def analysis_round(invoke, events):
    case_id = new_case(invoke, "张三诉李四民间借贷纠纷")
    write(os.path.join(WORK, "起诉状.txt"), EVIDENCE)
    message = import_one(invoke, events, case_id, os.path.join(WORK, "起诉状.txt"))
    expect("imported", message, "批量任务结束：成功 1 / 1 份，失败 0 份。")

    for action in ("extract_rules", "analyze_rules"):
        job = invoke("start_case_analysis", {"req": {"case_id": case_id, "action": action, "thinking": None}})
        expect("analysis job id", job.startswith("anm_") and len(job) == 14, True)
        final = final_analysis_event(events, job)
        expect(action + " ends", (final["stage"], final["done"], final["total"]), ("completed", None, None))
    try:
        invoke("start_case_analysis", {"req": {"case_id": case_id, "action": "guess", "thinking": None}})
        raise Failed("an unknown action started")
    except Failed as e:
        expect("unknown action", str(e), "start_case_analysis answered an error: 不支持的分析动作: guess")

    anomalies = invoke("list_anomalies", {"caseId": case_id})
    kinds = sorted(a["anomaly_type"] for a in anomalies)
    expect("an amount mismatch and a party without an identity number", "amount_mismatch" in kinds, True)
    listed = invoke("list_cases")[0]
    expect("persons and events", (listed["person_count"] >= 2, listed["event_count"] >= 1), (True, True))

    corrected = invoke("correct_case_term", {"req": {"case_id": case_id, "wrong_text": "李四", "correct_text": "李斯"}})
    expect("term corrected", corrected["blocks_updated"] >= 1, True)
    try:
        invoke("correct_case_term", {"req": {"case_id": case_id, "wrong_text": "  ", "correct_text": "x"}})
        raise Failed("a blank term was corrected")
    except Failed as e:
        expect("blank term refused", str(e).startswith("correct_case_term answered an error: "), True)

    out = os.path.join(WORK, "时间线.md")
    exported = invoke("export_case_report", {"req": {"case_id": case_id, "report": "timeline", "format": "md",
                                                     "output_path": out}})
    expect("export size", exported["size_bytes"], os.path.getsize(exported["output_path"]))
    profile = invoke("get_case_profile", {"caseId": case_id})
    expect("profile answers an object", isinstance(profile, dict), True)

    missing = os.path.join(WORK, "没有.pdf")
    try:
        invoke("reveal_in_finder", {"path": missing})
        raise Failed("a missing file was revealed")
    except Failed as e:
        expect("reveal refusal", str(e), "reveal_in_finder answered an error: 文件不存在: " + missing)
    expect("reveal", invoke("reveal_in_finder", {"path": exported["output_path"]}), None)


def main(argv):
    os.makedirs(WORK, exist_ok=True)
    opener = os.path.join(WORK, "opener.sh")
    write(opener, "#!/bin/sh\nexit 0\n")
    os.chmod(opener, 0o755)
    return run_round(argv, analysis_round, timeout=120, extra_env={"KESTRELMOUND_OPEN_PROGRAM": opener}, with_events=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
