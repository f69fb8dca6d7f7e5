"""The fund ledger of a case: transactions read from the documents that are
ledgers (bank statements, payment records, transfer receipts), never from
the amounts a pleading or a judgment quotes. Pure functions over one
document's blocks; the extraction (core.extract) writes what they find.

A statement is a table whose heading row names a date column and either an
income and an expense column, or an amount column with a direction, a
counterparty or a balance column ("日期 摘要 对方户名 对方账号 收入 支出 余额",
"Date Description Counterparty Debit Credit Balance", or an expense column
alone for a list of payments). The heading holds for
the rows after it, also on the document's later pages (a workbook page of
200 rows repeats no heading). Cells are split by tabs (workbooks, tables a
model transcribed), by runs of two spaces or "|" (text layers), and by single
spaces only where every heading is one word and a row has as many words as
the heading (an OCR line whose cells cannot be told apart is no row).
A receipt (回单) is a block that labels a payer, a payee and an amount
("付款人户名：… 收款人户名：… 金额：¥…"); a statement line that labels its
amount and counterparty ("2023-01-05 转出 交易金额：¥500.00 对方户名：…")
reads the same way.

Rows that are sums (合计, 本页小计, Total) are not transactions, and neither is
a row whose amount cell is not one exact amount: a wrong row in a lawyer's
ledger costs more than a missing one.
"""

import re
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation

from core import fact_rules
from core.common import compiled

# Cells of a heading row -> the column's meaning. A heading cell is compared
# without spaces, brackets and units, lower-cased.
HEADINGS = {
    "date": ("日期", "交易日期", "记账日期", "入账日期", "交易时间", "发生日期", "交易日", "转账日期", "时间",
             "date", "transactiondate", "postingdate", "valuedate", "transdate", "txndate"),
    "income": ("收入", "收入金额", "贷方", "贷方金额", "贷方发生额", "存入", "存入金额", "转入金额", "入账金额",
               "收款金额", "credit", "credits", "creditamount", "deposit", "deposits", "moneyin", "paidin", "in"),
    "expense": ("支出", "支出金额", "借方", "借方金额", "借方发生额", "支取", "支取金额", "取出金额", "转出金额",
                "出账金额", "付款金额", "debit", "debits", "debitamount", "withdrawal", "withdrawals", "moneyout",
                "paidout", "out"),
    "amount": ("金额", "交易金额", "发生额", "交易额", "amount", "transactionamount", "txnamount"),
    "direction": ("收支", "收/支", "收付", "收付标志", "借贷", "借贷标志", "借/贷", "收支类型", "收支方向", "交易方向",
                  "方向", "dr/cr", "direction", "debit/credit", "type"),
    "balance": ("余额", "账户余额", "交易后余额", "可用余额", "本次余额", "balance", "runningbalance"),
    "counterparty": ("对方户名", "对方名称", "对方账户名", "对方账户名称", "交易对方", "对手户名", "对方单位",
                     "对方姓名", "收/付款人", "对方", "counterparty", "counterpartyname", "payee/payer",
                     "otherparty", "beneficiary"),
    "counter_account": ("对方账号", "对方账户", "对方卡号", "对手账号", "对方账户号", "counterpartyaccount",
                        "counterpartyaccountno", "beneficiaryaccount"),
    "summary": ("摘要", "交易摘要", "用途", "附言", "备注", "交易类型", "交易说明", "交易附言", "业务摘要",
                "description", "memo", "remarks", "narrative", "particulars", "details", "reference"),
    "ref": ("流水号", "交易流水号", "凭证号", "交易单号", "业务流水号", "交易序号", "交易编号", "refno",
            "transactionid", "txnid", "serialno"),
    "holder": ("本方户名", "户名", "账户名称", "客户名称", "accountname"),
    "account": ("本方账号", "账号", "卡号", "账户", "accountno", "accountnumber"),
    "currency": ("币种", "币别", "货币", "currency", "ccy"),
}
_HEADING_OF = {word: kind for kind, words in HEADINGS.items() for word in words}
_HEADING_NOISE = compiled(r"[\s（()）\[\]【】:：]|\(元\)|（元）|元$|rmb$|cny$|\.", re.IGNORECASE)

# Direction words of a direction column or a statement line.
DIRECTION_IN = ("收入", "收", "贷", "入", "转入", "存入", "入账", "c", "cr", "credit", "in")
DIRECTION_OUT = ("支出", "支", "借", "出", "转出", "支取", "出账", "d", "dr", "debit", "out")

# A row holding one of these is a sum of others.
SUM_WORDS = ("合计", "总计", "小计", "本页合计", "本期合计", "累计", "total", "subtotal", "sum")

_CURRENCY_OF = {"人民币": "CNY", "rmb": "CNY", "cny": "CNY", "美元": "USD", "usd": "USD", "港币": "HKD",
                "港元": "HKD", "hkd": "HKD", "欧元": "EUR", "eur": "EUR"}

_AMOUNT_CELL = compiled(r"^(?P<sign>[+\-−])?\s*(?:[¥￥$]|rmb|cny)?\s*(?P<num>\d{1,3}(?:,\d{3})+|\d+)"
                        r"(?:\.(?P<frac>\d{1,2}))?\s*(?:元)?$", re.IGNORECASE)
_COMPACT_DATE = compiled(r"^(?P<y>\d{4})(?P<m>\d{2})(?P<d>\d{2})(?:\s|$)")
_SPACES = compiled(r"[ \u3000]{2,}")
_HOLDER = compiled(r"(?<![方人款手])(?:户名|账户名称|账户名|客户名称|客户姓名|account\s*name)\s*[:：]\s*"
                   r"(?P<v>[^\s，,;；|]{2,40})",
                   re.IGNORECASE)
_HOLDER_END = compiled(r"账号|卡号|账户|开户|币种|日期|起止|交易|查询|打印|account", re.IGNORECASE)
_ACCOUNT = compiled(r"(?:账号|卡号|账户号码|account\s*(?:no\.?|number))\s*[:：]\s*(?P<v>[0-9][0-9*xX\- ]{5,30}[0-9*xX])",
                    re.IGNORECASE)

# Receipt and statement-line labels -> what they hold.
_LABELS = (
    ("payer_account", r"付款(?:人)?(?:账号|账户|卡号)|转出账号|汇款(?:人)?账号"),
    ("payee_account", r"收款(?:人)?(?:账号|账户|卡号)|转入账号"),
    ("payer", r"付款(?:人)?(?:户名|名称|全称)?|付款方|汇款人|转出户名"),
    ("payee", r"收款(?:人)?(?:户名|名称|全称)?|收款方|转入户名"),
    ("counter_account", r"对方账号|对方账户|对方卡号"),
    ("counterparty", r"对方户名|对方名称|交易对方"),
    ("amount", r"交易金额|转账金额|汇款金额|金额[（(]小写[）)]|小写金额|小写|金额"),
    ("date", r"交易日期|转账日期|交易时间|记账日期|日期"),
    ("ref", r"交易流水号|流水号|凭证号|交易单号|回单编号|业务编号"),
    ("summary", r"用途|摘要|附言|备注"),
)
_LABEL = compiled("(?:" + "|".join("(?P<{}>{})".format(k, p) for k, p in _LABELS) + r")\s*[:：]\s*")
# Every receipt and labelled line names its amount with one of these.
_MONEY_LABEL = compiled(r"金额|小写")
_DIRECTION_WORD = compiled(r"(转出|转入|支出|收入|支取|存入)")
# Every payer and every payee label begins with one of these: a block without
# both is no receipt, told before its labels are read.
_RECEIPT_PAYER = compiled(r"付款|汇款|转出")
_RECEIPT_PAYEE = compiled(r"收款|转入")
# The amount and the account a label gives.
_LABELLED_MONEY = compiled(r"[¥￥]?\s*(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d{1,2}))?")
_LABELLED_ACCOUNT = compiled(r"[0-9][0-9*xX\- ]{3,30}[0-9*xX]")


@dataclass
class LedgerRow:
    block_id: str
    trans_date: str = None
    trans_ref: str = None
    direction: str = None          # "in", "out" or None: seen from the account holder
    payer_name: str = None
    payer_account: str = None
    payee_name: str = None
    payee_account: str = None
    amount_cents: int = 0
    currency: str = "CNY"
    summary: str = None
    # Line spans of the block this row was read from, whose dates make no
    # timeline event of their own.
    spans: list = field(default_factory=list)


def heading_kind(cell):
    """What a heading cell names, or None."""
    key = _HEADING_NOISE.sub("", cell.strip().lower())
    return _HEADING_OF.get(key)


def amount_cents(cell):
    """(cents, sign) of a cell holding one exact amount; None for an empty
    cell, a dash or anything else (two decimals at most)."""
    text = cell.strip().replace(" ", "")
    if not text or text in ("-", "--", "—", "0", "0.00"):
        return None
    m = _AMOUNT_CELL.match(text)
    if not m:
        return None
    try:
        value = Decimal(m.group("num").replace(",", "") + "." + (m.group("frac") or "0"))
    except InvalidOperation:
        return None
    cents = int(value * 100)
    if not 0 < cents < fact_rules.MAX_CENTS:
        return None
    return cents, -1 if m.group("sign") in ("-", "−") else 1


def cell_date(cell):
    """"YYYY-MM-DD" of a date cell ("2023-01-05", "2023/1/5 14:03",
    "20230105", "2023年1月5日"), or None."""
    text = cell.strip()
    m = _COMPACT_DATE.match(text)
    if m:
        text = "{}-{}-{}".format(m.group("y"), m.group("m"), m.group("d"))
    dates = fact_rules.find_dates(text)
    if dates and dates[0].start == 0 and dates[0].precision == "day":
        return dates[0].sort
    return None


def _blank(cell):
    return cell.strip() in ("", "-", "--", "—", "0", "0.0", "0.00")


def _direction(cell):
    word = cell.strip().lower()
    if word in DIRECTION_IN:
        return "in"
    if word in DIRECTION_OUT:
        return "out"
    return None


class Heading:
    """A heading row: column index -> kind, and how its rows are split."""

    def __init__(self, kinds, splitter):
        self.kinds = kinds
        self.splitter = splitter
        self.width = len(kinds)
        self.index = {}
        for i, kind in enumerate(kinds):
            if kind and kind not in self.index:
                self.index[kind] = i

    def cell(self, cells, kind):
        i = self.index.get(kind)
        return cells[i].strip() if i is not None and i < len(cells) else ""


def _split(line, splitter):
    if splitter == "tab":
        return line.split("\t")
    if splitter == "bar":
        return [c for c in line.strip().strip("|").split("|")]
    if splitter == "spaces":
        return _SPACES.split(line.strip())
    return line.split()


_DATE_HEADING_WORDS = ("日期", "时间", "交易日", "date")


def read_heading(line):
    """The Heading a line is, or None: a date column and money columns that
    say which way the money went (income and expense, or an amount with a
    direction, counterparty or balance)."""
    lowered = line.lower()
    if not any(w in lowered for w in _DATE_HEADING_WORDS):
        return None  # every heading names a date column
    for splitter in ("tab", "bar", "spaces", "words"):
        if splitter == "tab" and "\t" not in line or splitter == "bar" and "|" not in line:
            continue
        cells = _split(line, splitter)
        if len(cells) < 3:
            continue
        kinds = [heading_kind(c) for c in cells]
        # Split by single spaces only when every word is a heading: a
        # sentence is no table.
        if splitter == "words" and None in kinds:
            continue
        have = set(kinds)
        # An income or expense column says which way; an amount column needs
        # a direction, a counterparty or a balance beside it.
        money = have & {"income", "expense"} or ("amount" in have and have & {"direction", "counterparty", "balance"})
        if "date" in have and money and len(have - {None}) >= 3:
            return Heading(kinds, splitter)
    return None


def _is_sum_row(cells):
    return any(c.strip().lower().replace(" ", "").startswith(SUM_WORDS) for c in cells if c.strip())


class StatementReader:
    """Reads one document's blocks in order; `rows` the transactions."""

    def __init__(self):
        self.heading = None
        self.holder = None
        self.account = None
        self.rows = []

    def read_block(self, block_id, text, is_table):
        if self.heading is None and not _MONEY_LABEL.search(text):
            lowered = text.lower()
            if not any(w in lowered for w in _DATE_HEADING_WORDS):
                # No heading, receipt or labelled line can be in it.
                self._holder_from(text)
                return
        lines = text.split("\n")
        if not is_table:
            self._holder_from(text)
            receipt = self._receipt(block_id, text)
            if receipt is not None:
                self.rows.append(receipt)
                return
        pos = 0
        for line in lines:
            start, pos = pos, pos + len(line) + 1
            if not line.strip():
                continue
            heading = read_heading(line)
            if heading is not None:
                self.heading = heading
                continue
            row = self._table_row(block_id, line) if self.heading is not None else None
            if row is None and not is_table:
                row = self._labelled_line(block_id, line)
            if row is None and self.heading is None:
                self._holder_from(line)  # a workbook's title rows: "户名：张三  账号：…"
            if row is not None:
                row.spans.append((start, start + len(line)))
                self.rows.append(row)

    def _holder_from(self, text):
        if self.holder is None and ("名" in text or "ccount" in text):
            m = _HOLDER.search(text)
            if m:
                # Text layers run the next label on ("张三账号：6222…").
                self.holder = _HOLDER_END.split(m.group("v"))[0].strip() or None
        if self.account is None and ("号" in text or "ccount" in text):
            m = _ACCOUNT.search(text)
            if m:
                self.account = m.group("v").replace(" ", "")

    def _orient(self, row, direction, counterparty, counter_account, holder, account):
        row.direction = direction
        if direction == "in":
            row.payer_name, row.payer_account = counterparty or None, counter_account or None
            row.payee_name, row.payee_account = holder or None, account or None
        elif direction == "out":
            row.payer_name, row.payer_account = holder or None, account or None
            row.payee_name, row.payee_account = counterparty or None, counter_account or None

    def _table_row(self, block_id, line):
        h = self.heading
        cells = _split(line, h.splitter)
        if h.splitter in ("words", "spaces") and len(cells) != h.width:
            return None
        if len(cells) > h.width + 1 or _is_sum_row(cells):
            return None
        date = cell_date(h.cell(cells, "date"))
        if date is None:
            return None
        direction, cents = None, None
        if "income" in h.index or "expense" in h.index:
            inc_cell, exp_cell = h.cell(cells, "income"), h.cell(cells, "expense")
            income, expense = amount_cents(inc_cell), amount_cents(exp_cell)
            if (income is None and not _blank(inc_cell)) or (expense is None and not _blank(exp_cell)):
                return None  # a money cell that holds no exact amount
            if income and expense:
                return None  # a row that both received and paid says neither
            if income or expense:
                cents, direction = (income or expense)[0], "in" if income else "out"
        if cents is None:
            amount = amount_cents(h.cell(cells, "amount"))
            if amount is None:
                return None
            cents = amount[0]
            # A signed amount is a debit when negative; without a sign or a
            # direction column the way it went is unknown.
            direction = _direction(h.cell(cells, "direction")) or ("out" if amount[1] < 0 else None)
        row = LedgerRow(block_id=block_id, trans_date=date, amount_cents=cents)
        row.trans_ref = h.cell(cells, "ref") or None
        row.summary = h.cell(cells, "summary") or None
        currency = h.cell(cells, "currency").lower()
        row.currency = _CURRENCY_OF.get(currency, "CNY") if currency else "CNY"
        holder = h.cell(cells, "holder") or self.holder
        account = h.cell(cells, "account") or self.account
        counterparty, counter_account = h.cell(cells, "counterparty"), h.cell(cells, "counter_account")
        if direction is None:
            # Which way it went is unknown: the counterparty is kept in the memo.
            row.summary = "；".join(x for x in (row.summary, counterparty and "对方：" + counterparty) if x) or None
        self._orient(row, direction, counterparty, counter_account, holder, account)
        return row

    def _labels(self, text):
        found = {}
        matches = list(_LABEL.finditer(text))
        for i, m in enumerate(matches):
            kind = m.lastgroup
            end = matches[i + 1].start() if i + 1 < len(matches) else len(text)
            value = text[m.end():end].strip(" \t\u3000，,；;。|\n")
            value = value.split("\n")[0].strip()
            if value and kind not in found:
                found[kind] = value
        return found

    def _money(self, value):
        m = _LABELLED_MONEY.search(value)
        if not m:
            return None
        return amount_cents(m.group(0))

    def _receipt(self, block_id, text):
        if not _MONEY_LABEL.search(text) or not _RECEIPT_PAYER.search(text) or not _RECEIPT_PAYEE.search(text):
            return None
        labels = self._labels(text)
        if "amount" not in labels or not ({"payer", "payer_account"} & set(labels)) \
                or not ({"payee", "payee_account"} & set(labels)):
            return None
        money = self._money(labels["amount"])
        if money is None:
            return None
        row = LedgerRow(block_id=block_id, amount_cents=money[0])
        row.payer_name, row.payer_account = labels.get("payer"), _account(labels.get("payer_account"))
        row.payee_name, row.payee_account = labels.get("payee"), _account(labels.get("payee_account"))
        dates = fact_rules.find_dates(labels.get("date", "") or text)
        row.trans_date = dates[0].sort if dates and dates[0].precision == "day" else None
        row.trans_ref = _word(labels.get("ref"))
        row.summary = labels.get("summary")
        row.spans.append((0, len(text)))
        return row

    def _labelled_line(self, block_id, line):
        """A statement line that labels its amount and counterparty, with a
        date and a direction word."""
        if not _MONEY_LABEL.search(line) or "对方" not in line:
            return None
        labels = self._labels(line)
        if "amount" not in labels or "counterparty" not in labels:
            return None
        m = _DIRECTION_WORD.search(line)
        dates = fact_rules.find_dates(line)
        money = self._money(labels["amount"])
        if not m or not dates or dates[0].precision != "day" or money is None:
            return None
        direction = "in" if m.group(1) in ("转入", "收入", "存入") else "out"
        row = LedgerRow(block_id=block_id, trans_date=dates[0].sort, amount_cents=money[0])
        row.trans_ref = _word(labels.get("ref"))
        row.summary = labels.get("summary")
        self._orient(row, direction, _word(labels["counterparty"]), _account(labels.get("counter_account")),
                     self.holder, self.account)
        return row


def _word(value):
    return value.split()[0] if value and value.split() else None


def _account(value):
    if not value:
        return None
    m = _LABELLED_ACCOUNT.match(value)
    return m.group(0).replace(" ", "") if m else None


def read_statement(blocks):
    """The transactions of one document. `blocks`: (block_id, text,
    is_table) in reading order."""
    reader = StatementReader()
    for block_id, text, is_table in blocks:
        reader.read_block(block_id, text, is_table)
    return reader.rows
