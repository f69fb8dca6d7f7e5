#!/usr/bin/python3
"""A hearing and a meeting through the browser host of the real program, as
the court view calls them: enter the courtroom environment, preview the
record folder, save a transcript twice into one file, discard a draft (a
lawyer's own file is refused), finish a meeting as Word minutes opened
through a recording opener, and leave. Exits 0 printing "ok" when every step
answers as expected; otherwise prints the step and exits 1.

usage: court_records_round.py <program> <scratch folder>
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "test_support"))
from serve_host import Failed, expect, run_round  # noqa: E402

SCRATCH = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
WORK = os.path.join(SCRATCH, "work")
PROJECT = os.path.join(WORK, "项目")
OPENER = os.path.join(WORK, "opener.py")
OPENED = os.path.join(WORK, "opened.json")
STATUS_KEYS = ["active", "muted_by_guard", "current_output_muted", "prev_output_muted", "sleep_prevented"]
LEFT = {"active": False, "muted_by_guard": False, "current_output_muted": False, "prev_output_muted": None,
        "sleep_prevented": False}


def court_round(invoke):
    os.makedirs(os.path.join(PROJECT, "09_庭审"))
    os.makedirs(os.path.join(PROJECT, "01_会谈"))
    with open(os.path.join(PROJECT, "09_庭审", "notes.md"), "w", encoding="utf-8") as f:
        f.write("律师笔记")
    created = invoke("create_case", {"name": "张三诉李四", "caseNumber": "(2025)京0105民初1号",
                                     "securityLevel": "byok", "practiceArea": "general", "clientSide": "na",
                                     "filingProfile": None, "sourceDir": PROJECT, "groupName": None,
                                     "trialStage": None, "trialStageSource": None, "clientPartyRole": ""})
    case_id = created["id"]
    project = created["source_dir"]
    hearing = os.path.join(project, "09_庭审")
    meeting = os.path.join(project, "01_会谈")

    expect("status before", invoke("get_courtroom_env_status"), LEFT)
    entered = invoke("enter_courtroom_env", {"sessionMode": None})
    expect("status keys", list(entered), STATUS_KEYS)
    expect("entered", entered["active"], True)

    expect("preview", invoke("preview_court_archive_target", {"caseId": case_id, "sessionMode": None}),
           {"target_dir": hearing, "target_kind": "hearing_dir", "display_label": "庭审目录（09_庭审）",
            "has_bound_project_dir": True})
    save = {"caseId": case_id, "fileStem": "庭审记录_0301_张三诉李四", "markdownContent": "# 庭审记录\n",
            "existingPath": None, "sessionMode": None}
    first = invoke("save_court_session_transcript", save)
    expect("first save", first, {"saved_path": os.path.join(hearing, "庭审记录_0301_张三诉李四.md"),
                                  "target_dir": hearing, "target_kind": "hearing_dir", "bytes_written": 15})
    save.update(existingPath=first["saved_path"], markdownContent="# 庭审记录\n\n审判长：开庭。\n")
    expect("second save, same file", invoke("save_court_session_transcript", save)["saved_path"],
           first["saved_path"])
    with open(first["saved_path"], encoding="utf-8") as f:
        expect("saved text", f.read(), "# 庭审记录\n\n审判长：开庭。\n")
    expect("no temporary file left", [n for n in os.listdir(hearing) if n.startswith(".km_court_autosave_")], [])
    try:
        invoke("delete_court_session_transcript", {"caseId": case_id,
                                                   "savedPath": os.path.join(hearing, "notes.md"),
                                                   "recordingWavPath": None, "sessionMode": None})
        raise Failed("the lawyer's own file was deleted")
    except Failed as e:
        expect("refusal", str(e), "delete_court_session_transcript answered an error: "
               "安全拦截：仅允许清理当前开庭或会谈会话自动生成的记录草稿 (.md / .mp3 / .wav)")
    expect("own file kept", os.path.exists(os.path.join(hearing, "notes.md")), True)
    expect("draft deleted", invoke("delete_court_session_transcript",
                                   {"caseId": case_id, "savedPath": first["saved_path"], "recordingWavPath": None,
                                    "sessionMode": None}), True)
    expect("left", invoke("leave_courtroom_env"), LEFT)

    minutes = invoke("finalize_meeting_minutes_docx", {
        "caseId": case_id, "mdFileStem": "会谈记录_0301_张三诉李四", "docxFileStem": "会谈笔录_0301_张三诉李四",
        "markdownContent": "# 会谈记录\n", "existingMdPath": None, "recordingWavPath": None,
        "startedAt": "2025-03-01 10:48", "endedAt": "2025-03-01 11:00", "durationDisplay": "00:12:00",
        "utterances": [{"offset_sec": 5, "speaker_id": "spk_1", "speaker_label": "律师", "role_category": "lawyer",
                        "text": "请讲", "starred": False, "lawyer_note": ""}],
        "autoOpenWord": None})
    docx_path = os.path.join(meeting, "会谈笔录_0301_张三诉李四.docx")
    expect("minutes", minutes, {"md_path": os.path.join(meeting, "会谈记录_0301_张三诉李四.md"),
                                "docx_path": docx_path, "wav_path": None, "target_dir": meeting,
                                "display_label": "会谈目录（01_会谈）", "opened_in_word": True,
                                "open_fallback_reason": None})
    with open(OPENED, encoding="utf-8") as f:
        expect("opener argv", json.loads(f.read()), [docx_path])
    read = subprocess.run(["/usr/bin/python3", "-c",
                           "import docx, sys\nd = docx.Document(sys.argv[1])\n"
                           "print([p.text for p in d.paragraphs if p.text.startswith('[')])", docx_path],
                          capture_output=True, text=True, timeout=60)
    expect("python-docx reads it", (read.returncode, read.stdout), (0, "['[00:05] 律师：请讲']\n"))


def main(argv):
    os.makedirs(WORK, exist_ok=True)
    with open(OPENER, "w", encoding="utf-8") as f:
        f.write("#!/usr/bin/python3\nimport json, sys\n"
                "with open(%r, 'w', encoding='utf-8') as f:\n"
                "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n" % OPENED)
    os.chmod(OPENER, 0o755)
    return run_round(argv, court_round, timeout=120, extra_env={"KESTRELMOUND_OPEN_PROGRAM": OPENER})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
