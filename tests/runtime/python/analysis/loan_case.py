"""A loan case as an import leaves it: a complaint, a first-instance
judgment and a 200-row bank statement workbook (its first page holds the
title rows, the heading and 197 rows, the second the rest and a sum row),
with the sums the statement's own columns give."""

import random

from run_fixture import block

HOLDER, HOLDER_ACCOUNT = "张三", "6222020200112233"
BORROWER, BORROWER_ACCOUNT = "李四", "6228480011223344"

COMPLAINT = [[
    "民事起诉状",
    "原告：张三，男，1980年1月1日出生，汉族，住北京市朝阳区建国路88号。",
    "委托诉讼代理人：王律，北京明理律师事务所律师。",
    "被告：李四，男，1985年5月5日出生，汉族，住上海市浦东新区世纪大道100号。",
    "诉讼请求：1.请求判令被告偿还借款本金人民币100,000元；2.请求判令被告按年利率15%支付自2023年9月6日起至实际清偿之日止的利息。",
    "事实与理由：2023年3月5日，原告与被告在北京市朝阳区签订《借款合同》，约定借款本金10万元，借款期限六个月，年利率15%。",
    "2023年3月6日，原告通过银行转账向被告支付借款100,000元。",
    "借款到期后，原告于2023年9月10日向被告发送律师函催告还款，被告至今未还。",
    "此致\n北京市朝阳区人民法院",
]]

JUDGMENT = [[
    "北京市朝阳区人民法院\n民事判决书\n（2024）京0105民初1234号",
    "原告：张三，男，1980年1月1日出生，汉族，住北京市朝阳区建国路88号。",
    "委托诉讼代理人：王律，北京明理律师事务所律师。",
    "被告：李四，男，1985年5月5日出生，汉族，住上海市浦东新区世纪大道100号。",
    "委托诉讼代理人：赵辩，上海正义律师事务所律师。",
    "原告张三与被告李四民间借贷纠纷一案，本院于2024年1月8日立案后，依法适用普通程序，公开开庭进行了审理。",
    "原告张三向本院提出诉讼请求：1.判令被告偿还借款本金100,000元；2.判令被告支付利息。",
    "本院经审理查明：2023年3月6日，原告向被告转账支付借款人民币100,000元。",
], [
    "综上，依照《中华人民共和国民法典》第六百七十五条之规定，判决如下：",
    "一、被告李四于本判决生效之日起十日内偿还原告张三借款本金100,000元；",
    "二、被告李四于本判决生效之日起十日内支付原告张三利息（以100,000元为基数，按年利率15%计算）。",
    "案件受理费2,300元，由被告李四负担。",
    "审判长　陈明\n审判员　刘洋\n人民陪审员　孙丽\n二〇二四年三月十五日\n书记员　周静",
]]

HEADING = ["交易日期", "摘要", "对方户名", "对方账号", "收入", "支出", "余额"]
ROWS = 200
# The transfer the pleadings name: row 10 of the statement.
NAMED_ROW = 9


def statement_rows():
    """The 200 rows: (date, memo, counterparty, account, income cents,
    expense cents)."""
    rng = random.Random(64)
    rows = []
    for i in range(ROWS):
        month, day = 1 + i * 12 // ROWS, 1 + i % 28
        date = "2023-{:02d}-{:02d}".format(month, day)
        if i == NAMED_ROW:
            rows.append(("2023-03-06", "转账", BORROWER, BORROWER_ACCOUNT, 0, 10_000_000))
            continue
        if rng.random() < 0.4:
            rows.append((date, "工资", "北京某某科技有限公司", "110923456789", rng.randint(100, 900_000), 0))
        else:
            rows.append((date, rng.choice(["消费", "转账", "还款"]), rng.choice(["王五", "赵六", "超市"]),
                         "62170000{:04d}".format(i), 0, rng.randint(100, 500_000)))
    return rows


def _money(cents):
    return "{:,}.{:02d}".format(cents // 100, cents % 100) if cents else ""


def statement_pages():
    """The workbook as the office engine cuts it: 200 sheet rows a page."""
    lines = [["中国工商银行个人账户交易明细"], ["户名：{}".format(HOLDER), "账号：{}".format(HOLDER_ACCOUNT)], HEADING]
    balance = 50_000_000
    for date, memo, party, account, income, expense in statement_rows():
        balance += income - expense
        lines.append([date, memo, party, account, _money(income), _money(expense), _money(balance)])
    income = sum(r[4] for r in statement_rows())
    expense = sum(r[5] for r in statement_rows())
    lines.append(["合计", "", "", "", _money(income), _money(expense), ""])
    pages = []
    for start in range(0, len(lines), 200):
        chunk = lines[start:start + 200]
        blocks = [block("\n".join("\t".join(c) for c in chunk), section_key="table", block_type="table")]
        if start == 0:
            blocks.insert(0, block("工作表：交易明细", block_type="heading"))
        pages.append(blocks)
    return pages


def statement_sums():
    rows = statement_rows()
    return sum(r[4] for r in rows), sum(r[5] for r in rows)


def import_into(vault, case_id):
    """Imports the three files into the case as an import does (ingest,
    then the rules extraction); returns {file name: doc_id}."""
    return import_files(vault, case_id, (("民事起诉状.pdf", COMPLAINT, "pdf"), ("民事判决书.pdf", JUDGMENT, "pdf"),
                                         ("银行流水.xlsx", statement_pages(), "xlsx")))


def import_files(vault, case_id, files):
    """import_into for any files: (name, pages, file type); the document's
    type follows its title, as an import's does."""
    from run_fixture import make_run
    from support import write_file

    docs = {}
    runs = vault.db.parent / "runs" / case_id
    for name, pages, kind in files:
        source = write_file(vault.root / "proj" / name, name.encode("utf-8"))
        run = make_run(runs / name, source, pages, document={"file_type": kind})
        r = vault.run("ingest", "--case-id", case_id, "--output-dir", run, "--source-file", source)
        assert r.code == 0, r
        docs[name] = r.json["doc_id"]
    r = vault.run("extract", "--case-id", case_id, "--mode", "rules", "--event-stream")
    assert r.code == 0, r
    return docs
