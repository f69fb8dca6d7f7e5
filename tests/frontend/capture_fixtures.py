#!/usr/bin/python3
"""Captures the answers the front end's record tests read: start the real
`kestrelmound --serve` on a fresh vault, make a case, import two text files,
read back what the views read, and write each answer as one JSON file into
frontend/src/shared/fixtures/ (the scratch folder's path shown as /scratch).
Run it again whenever a record changes on the back end; the front end's tests
then say which shape must follow.
usage: capture_fixtures.py <program> <scratch folder>
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test_support"))
from serve_host import Failed, Serve  # noqa: E402

OUT = os.path.join(HERE, "..", "..", "frontend", "src", "shared", "fixtures")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, scratch = argv[1], os.path.abspath(argv[2])
    vault, home, files = (os.path.join(scratch, d) for d in ("vault", "home", "files"))
    for d in (vault, home, files):
        os.makedirs(d, exist_ok=True)
    serve = Serve(program, {"KESTRELMOUND_VAULT_ROOT": vault, "HOME": home, "KESTRELMOUND_DB_PATH": None},
                  os.path.join(scratch, "serve.log"))
    answers = {}
    try:
        call = serve.call
        invoke = serve.invoker(timeout=120)
        case = invoke("create_case", {"name": "张三诉李四买卖合同纠纷", "caseNumber": "（2026）沪0120民初32146号",
                                      "securityLevel": "local_only", "practiceArea": "civil", "clientSide": "plaintiff",
                                      "filingProfile": None, "sourceDir": None, "groupName": "诉讼组", "trialStage": None,
                                      "trialStageSource": None, "clientPartyRole": ""})
        case_id = case["id"]
        answers["create_case"] = case
        texts = {"起诉状.txt": "原告张三，男。被告李四，男。\n2024年3月5日，张三向李四转账人民币50000元。\n",
                 "收条.txt": "今收到张三交付的货款人民币伍万元整。\n收款人：李四\n2024年3月6日\n"}
        paths = []
        for name, body in texts.items():
            p = os.path.join(files, name)
            with open(p, "w", encoding="utf-8") as f:
                f.write(body)
            paths.append(p)
        answers["scan_import_paths"] = invoke("scan_import_paths", {"paths": paths, "caseId": case_id})
        items = [{"item_id": None, "pdf_path": p, "pages": None, "replace": None} for p in paths]
        answers["start_batch_import"] = invoke("start_batch_import", {"req": {"case_id": case_id, "resume": None, "items": items}})
        deadline = time.monotonic() + 120
        while len(invoke("list_documents", {"caseId": case_id})) < 2:
            if time.monotonic() > deadline:
                raise Failed("the two files were not imported within 120 s; see " + serve.log_path)
            time.sleep(0.5)
        time.sleep(1)  # the batch's extraction finishes after the second document appears
        reads = [
            ("list_cases", {}),
            ("list_documents", {"caseId": case_id}),
            ("list_case_groups", {}),
            ("get_settings", {}),
            ("get_auth_status", {}),
            ("check_app_update", {}),
            ("list_pending_verifications", {"caseId": case_id, "status": None, "category": None, "docId": None}),
            ("get_case_timeline", {"caseId": case_id, "eventType": None, "personName": None}),
            ("list_anomalies", {"caseId": case_id, "status": None, "anomalyType": None, "severity": None}),
            ("list_redaction_entries", {"caseId": case_id}),
            ("list_case_ignored_files", {"caseId": case_id}),
            ("get_case_mirror_status", {"caseId": case_id}),
            ("get_embedding_status", {"caseId": case_id}),
            ("get_case_hotwords", {"caseId": case_id}),
            ("get_courtroom_env_status", {}),
            ("get_court_live_session_status", {}),
            ("list_deliverables", {"caseId": case_id}),
            ("get_case_overview", {"caseId": case_id}),
            ("search_evidence", {"caseId": case_id, "query": "张三", "mode": "hybrid", "docId": None, "sectionKey": None, "limit": 0}),
            ("get_mcp_client_configs", {}),
            ("get_court_models_status", {}),
            ("probe_court_local_engine", {}),
            ("list_court_input_devices", {}),
            ("preview_court_archive_target", {"caseId": case_id, "sessionMode": None}),
        ]
        docs = invoke("list_documents", {"caseId": case_id})
        reads.append(("get_document_page", {"caseId": case_id, "docId": docs[0]["doc_id"], "seqPageNum": docs[0]["page_start"] or 1}))
        reads.append(("read_doc_native_original", {"caseId": case_id, "docId": docs[0]["doc_id"]}))
        # A second case with a project folder: a dropped file, then the folder moved.
        project, dropped, moved_to = (os.path.join(scratch, d) for d in ("project", "dropped", "moved"))
        for d in (project, dropped):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(project, "合同.txt"), "w", encoding="utf-8") as f:
            f.write("甲方张三，乙方李四。\n")
        with open(os.path.join(dropped, "补充证据.txt"), "w", encoding="utf-8") as f:
            f.write("补充证据。\n")
        second = invoke("create_case", {"name": "迁移案", "caseNumber": None, "securityLevel": "local_only",
                                        "practiceArea": "general", "clientSide": "na", "filingProfile": None,
                                        "sourceDir": project, "groupName": None, "trialStage": None,
                                        "trialStageSource": None, "clientPartyRole": None})["id"]
        reads.append(("stage_dropped_files_to_case", {"caseId": second, "paths": [os.path.join(dropped, "补充证据.txt")],
                                                      "fallbackSourceDir": None}))
        reads.append(("relocate_case_source_dir", {"caseId": second, "newSourceDir": moved_to}))
        for name, args in reads:
            kind, value = call(name, args, 120)
            # Commands not built yet answer their refusal; only answers become fixtures.
            if kind == "ok":
                answers[name] = value
            else:
                print("skipped %s: %s" % (name, value))
    except Failed as e:
        print("capture failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        serve.stop()
    os.makedirs(OUT, exist_ok=True)
    for name, value in answers.items():
        text = json.dumps(value, ensure_ascii=False, indent=2).replace(scratch, "/scratch")
        with open(os.path.join(OUT, name + ".json"), "w", encoding="utf-8") as f:
            f.write(text + "\n")
    print("wrote %d answers to %s" % (len(answers), os.path.normpath(OUT)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
