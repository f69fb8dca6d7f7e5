#!/usr/bin/python3
"""Fills a case with documents whose every text block holds one term, so a
search for it answers tens of thousands of hits: the load under which the
quick search must stay responsive. Writes straight into the case database
(the program's own schema; the full-text rows come from its triggers).

    many_hits_case.py <case database> <case id> <term> <blocks> [docs]
"""
import sqlite3
import sys
import uuid


def rid(prefix: str) -> str:
    return f"{prefix}_{uuid.uuid4().hex[:12]}"


def main() -> int:
    db, case_id, term, blocks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    docs = int(sys.argv[5]) if len(sys.argv) > 5 else 50
    per_page = 10
    pages_per_doc = max(1, -(-blocks // (docs * per_page)))
    con = sqlite3.connect(db, timeout=60)
    con.execute("PRAGMA busy_timeout = 60000")
    with con:
        if con.execute("SELECT 1 FROM cases WHERE id = ?", (case_id,)).fetchone() is None:
            raise SystemExit(f"no case {case_id}")
        made = 0
        for d in range(docs):
            doc_id = rid("doc")
            # Pages are numbered within their document, as the import writes them.
            seq, first = 0, 1
            con.execute(
                "INSERT INTO documents (id, case_id, doc_title, doc_type, page_start, page_end) VALUES (?, ?, ?, ?, ?, ?)",
                (doc_id, case_id, f"合同卷宗 {d + 1:03d}", "contract", first, first + pages_per_doc - 1),
            )
            rows = []
            for p in range(pages_per_doc):
                seq += 1
                page_id = rid("pg")
                con.execute(
                    "INSERT INTO pages (id, case_id, doc_id, seq_page_num, printed_page_label, image_rel_path, width, height)"
                    " VALUES (?, ?, ?, ?, ?, '', 1000, 1414)",
                    (page_id, case_id, doc_id, seq, f"第 {p + 1} 页"),
                )
                for b in range(per_page):
                    if made >= blocks:
                        break
                    made += 1
                    text = (f"第{made}条 乙方逾期付款的，应按日万分之五向甲方支付{term}；"
                            f"{term}不足以弥补损失的，甲方有权另行主张赔偿。编号 {made:06d}")
                    rows.append((rid("blk"), page_id, doc_id, case_id, b, "verbatim_text", text, text,
                                 0.1, 0.05 + 0.09 * b, 0.9, 0.12 + 0.09 * b))
            con.executemany(
                "INSERT INTO blocks (id, page_id, doc_id, case_id, block_index, section_key, block_type, content_text,"
                " content_markdown, bbox_x1, bbox_y1, bbox_x2, bbox_y2) VALUES (?, ?, ?, ?, ?, ?, 'paragraph', ?, ?, ?, ?, ?, ?)",
                rows,
            )
    con.close()
    print(made)
    return 0


if __name__ == "__main__":
    sys.exit(main())
