"""A generated case as the import leaves one in the database: a judgment
PDF's text, scanned pages, a contract .docx with tables and a bank
statement spreadsheet whose rows run over several pages, holding 50
persons, 20 organisations, 200 bank accounts and identity numbers, phones,
addresses and e-mail addresses written the ways real files write them.
`truth` lists every text a redacted bundle must not show."""

import random

SURNAMES = "王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘蒋蔡余杜叶程苏魏吕"
GIVEN = "伟芳娜敏静丽强磊军洋勇艳杰娟涛明超秀霞平刚桂英华玉兰萍红建国文辉力鹏宇浩然博涵晨欣怡嘉琪梓睿"
PLACES = ["北京", "上海", "广州", "深圳", "杭州", "成都", "武汉", "南京", "西安", "重庆"]
TRADES = ["恒远贸易", "宏达建设", "天润科技", "金桥物流", "华信咨询", "瑞丰商贸", "博远文化", "鼎盛实业",
          "新锐网络", "远航运输", "长青农业", "安泰保险代理", "百川餐饮", "九州医疗器械", "星河传媒",
          "云帆电子", "盛世置业", "丰源食品", "同创设计", "锦程旅游"]
DISTRICTS = [("北京市", "海淀区", "中关村大街"), ("上海市", "浦东新区", "世纪大道"), ("广东省广州市", "天河区", "体育东路"),
             ("浙江省杭州市", "西湖区", "文三路"), ("四川省成都市", "武侯区", "人民南路")]


def id_number(rng):
    area = rng.choice(["110105", "310115", "440106", "330106", "510107"])
    body = area + "{:04d}{:02d}{:02d}{:03d}".format(rng.randint(1960, 2000), rng.randint(1, 12),
                                                     rng.randint(1, 28), rng.randint(0, 999))
    weights = (7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2)
    return body + "10X98765432"[sum(int(body[i]) * weights[i] for i in range(17)) % 11]


CREDIT_ALPHABET = "0123456789ABCDEFGHJKLMNPQRTUWXY"


def credit_code(rng):
    body = "91" + rng.choice(["110108", "310115", "440106"]) + "".join(rng.choice(CREDIT_ALPHABET[:-1])
                                                                      for _ in range(9))
    weights = (1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28)
    total = sum(CREDIT_ALPHABET.index(body[i]) * weights[i] for i in range(17))
    return body + CREDIT_ALPHABET[(31 - total % 31) % 31]


def luhn_complete(prefix):
    for d in "0123456789":
        digits = prefix + d
        total = 0
        for i, ch in enumerate(reversed(digits)):
            v = int(ch)
            if i % 2:
                v = v * 2 - 9 if v > 4 else v * 2
            total += v
        if total % 10 == 0:
            return digits
    raise AssertionError


def account(rng, n):
    """Personal cards (Luhn, 16 or 19 digits) and company accounts (12 to
    25 digits, no check digit), as statements print them."""
    kind = n % 4
    if kind == 0:
        return luhn_complete("622202" + "".join(rng.choice("0123456789") for _ in range(12)))
    if kind == 1:
        return luhn_complete("621700" + "".join(rng.choice("0123456789") for _ in range(9)))
    length = rng.choice([12, 15, 17, 20, 22, 25])
    return rng.choice("123456789") + "".join(rng.choice("0123456789") for _ in range(length - 1))


def padded(name):
    """A two-character name as judgments pad it to three ("李　娜")."""
    return name[0] + "\u3000" + name[1:] if len(name) == 2 else name


def spaced(number):
    return " ".join(number)


def spaced_address(address):
    head = address.rstrip("号").rstrip("0123456789")
    return head + spaced(address[len(head):-1]) + " 号"


def grouped(number):
    return " ".join(number[i:i + 4] for i in range(0, len(number), 4))


class GeneratedCase:
    def __init__(self, seed=63):
        rng = random.Random(seed)
        names = []
        while len(names) < 50:
            name = rng.choice(SURNAMES) + "".join(rng.choice(GIVEN) for _ in range(rng.choice([1, 2, 2])))
            # No name inside another: each is counted on its own.
            if all(name not in n and n not in name for n in names):
                names.append(name)
        self.persons = names
        self.orgs = ["{}{}有限公司".format(PLACES[i % len(PLACES)], TRADES[i]) for i in range(20)]
        self.orgs[3] = self.orgs[3].replace("有限公司", "股份有限公司")
        self.orgs[7] = "{}天衡律师事务所".format(PLACES[7])
        self.accounts = []
        while len(self.accounts) < 200:
            a = account(rng, len(self.accounts))
            if all(a not in b and b not in a for b in self.accounts):
                self.accounts.append(a)
        self.ids = [id_number(rng) for _ in range(12)]
        self.phones = ["1{}{}".format(rng.choice("3589"), "".join(rng.choice("0123456789") for _ in range(9)))
                       for _ in range(12)]
        self.addresses = ["{}{}{}{}号".format(p, d, road, rng.randint(1, 300)) for p, d, road in DISTRICTS]
        self.emails = ["{}{}@example-mail.cn".format("user", i) for i in range(3)]
        self.codes = [credit_code(rng) for _ in range(2)]
        self.rng = rng

    def documents(self):
        """(doc id, title, pages): each page a list of (block type, text)."""
        P, O, A = self.persons, self.orgs, self.accounts
        ids, phones, addr = self.ids, self.phones, self.addresses
        judgment = [
            [("paragraph", "北京市海淀区人民法院\n民事判决书"),
             ("paragraph", "原告：{}，男，{}年生，汉族，住{}，身份证号{}，电话{}。".format(
                 P[0], ids[0][6:10], addr[0], ids[0], phones[0])),
             ("paragraph", "委托诉讼代理人：{}，{}律师。".format(P[10], O[7])),
             ("paragraph", "被告：{}，住所地{}。\n法定代表人：{}，该公司经理。".format(O[0], addr[1], P[11])),
             ("paragraph", "被告：{}，女，汉族，现住{}，公民身份号码{}，联系电话{}-{}-{}。".format(
                 P[1], addr[2], ids[1], phones[1][:3], phones[1][3:7], phones[1][7:]))],
            [("paragraph", "原告{}向本院提出诉讼请求：被告{}返还借款。证人：{}出庭作证。".format(P[0], P[1], P[12])),
             ("paragraph", "经审理查明，{}与{}、{}签订合作协议，款项汇入{}名下账户{}。".format(
                 O[0], O[1], O[2], P[1], A[0])),
             ("paragraph", "另查明，案外人{}、{}及{}曾为该借款提供担保。".format(O[4], O[5], O[6])),
             # A text layer that spaces digits one by one.
             ("paragraph", "第三人：{}，身份证号{}，住{}。".format(P[9], spaced(ids[11]), spaced_address(addr[4]))),
             ("paragraph", "审 判 长  {}\n审 判 员  {}\n人民陪审员  {}\n书 记 员  {}\n法官助理　{}".format(
                 P[13], P[14], P[15], P[16], padded(P[8])))],
        ]
        # Scanned pages: OCR text, full-width digits and a grouped card.
        wide = "".join(chr(0xFF10 + int(d)) for d in phones[2])
        scan = [
            [("paragraph", "民事起诉状"),
             ("paragraph", "原告：{}，身份证号：{}，电话：{}，电子邮箱 {}。".format(P[2], ids[2], wide, self.emails[0])),
             ("paragraph", "被告：{}，住{}。".format(P[3], addr[3])),
             ("paragraph", "原告通过尾号账户 {} 向被告转账。".format(grouped(A[1])))],
            [("paragraph", "具状人：{}\n代书人：{}，{}".format(P[2], P[17], O[8])),
             ("paragraph", "被告{}与{}的往来款经{}结算。".format(P[3], O[9], O[10]))],
        ]
        contract_rows = ["姓名\t身份证号\t电话\t住址\t账号"]
        for i in range(4, 10):
            contract_rows.append("\t".join([P[i], ids[i], phones[i], addr[i % len(addr)], A[i - 2]]))
        contract = [
            [("paragraph", "借款合同"),
             ("paragraph", "甲方（出借人）：{}\n乙方（借款人）：{}\n担保人：{}".format(P[4], P[5], O[11])),
             ("table", "\n".join(contract_rows)),
             ("table", "单位名称\t统一社会信用代码\t联系人\t邮箱\n{}\t{}\t{}\t{}\n{}\t{}\t{}\t{}".format(
                 O[12], self.codes[0], P[18], self.emails[1], O[13], self.codes[1], P[19], self.emails[2])),
             ("paragraph", "甲方（签字）：{}    乙方（签字）：{}".format(P[4], P[5]))],
        ]
        header = "交易日期\t交易时间\t对方户名\t对方账号\t金额\t余额\t摘要"
        counterparties = P[20:50] + O[14:20] + O[1:3]
        rows = []
        for n, acct in enumerate(A[8:]):
            who = counterparties[n % len(counterparties)]
            written = grouped(acct) if n % 7 == 3 else acct
            rows.append("2023-{:02d}-{:02d}\t2023{:02d}{:02d}1030{:02d}\t{}\t{}\t{}{}.{:02d}\t{}.00\t{}".format(
                n % 12 + 1, n % 28 + 1, n % 12 + 1, n % 28 + 1, n % 60, who, written, "-" if n % 3 else "",
                100 + n, n % 100, 50000 + n, "转账" if n % 2 else "货款"))
        statement = []
        for start in range(0, len(rows), 50):
            page = []
            if start == 0:
                page.append(("heading", "工作表：交易明细"))
                page.append(("table", "\n".join([header] + rows[start:start + 50])))
            else:
                page.append(("table", "\n".join(rows[start:start + 50])))
            statement.append(page)
        return [("judgment", "判决书", judgment), ("scan", "起诉状（扫描件）", scan),
                ("contract", "借款合同", contract), ("statement", "银行流水", statement)]

    def load(self, vault, case_id):
        """Writes the case into the vault's database: its documents, and the
        records the analysis would have made (parties with numbers, a seal,
        a few transactions)."""
        with vault.connect() as conn:
            for doc_id, title, pages in self.documents():
                conn.execute("INSERT INTO documents (id, case_id, doc_title, entity_scope_status) VALUES (?, ?, ?, "
                             "'confirmed')", (doc_id, case_id, title))
                for n, blocks in enumerate(pages, start=1):
                    page_id = "{}_p{}".format(doc_id, n)
                    conn.execute("INSERT INTO pages (id, case_id, doc_id, seq_page_num) VALUES (?, ?, ?, ?)",
                                 (page_id, case_id, doc_id, n))
                    for i, (kind, text) in enumerate(blocks):
                        conn.execute("INSERT INTO blocks (id, case_id, doc_id, page_id, block_index, block_type, "
                                     "content_text) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     ("{}_b{}".format(page_id, i), case_id, doc_id, page_id, i, kind, text))
            roles = ["plaintiff", "defendant", "plaintiff", "defendant", "plaintiff", "defendant"]
            for i, role in enumerate(roles):
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role, id_card_or_code, "
                             "contact_info) VALUES (?, ?, ?, ?, ?, ?)",
                             ("p{}".format(i), case_id, self.persons[i], role, self.ids[i], self.phones[i]))
            for i in range(4):
                conn.execute("INSERT INTO entities_persons (id, case_id, name, person_role) VALUES (?, ?, ?, ?)",
                             ("o{}".format(i), case_id, self.orgs[i], "defendant"))
            conn.execute("INSERT INTO entities_stamps (id, case_id, doc_id, entity_name) VALUES ('s1', ?, "
                         "'contract', ?)", (case_id, self.orgs[11]))
            for i in range(3):
                conn.execute("INSERT INTO entities_finance (id, case_id, doc_id, trans_date, payer_name, payer_account, "
                             "payee_name, payee_account, amount_cents, summary) VALUES (?, ?, 'statement', ?, ?, ?, ?, "
                             "?, ?, ?)", ("f{}".format(i), case_id, "2023-01-0{}".format(i + 1), self.persons[0],
                                          self.accounts[0], self.persons[20 + i], self.accounts[8 + i],
                                          100000 + i, "借款"))

    def truth(self):
        """(kind, text) of everything a bundle must not show, each in every
        form the case writes it."""
        out = [("person", p) for p in self.persons] + [("org", o) for o in self.orgs]
        for a in self.accounts:
            out += [("bank_account", a), ("bank_account", grouped(a))]
        out += [("id_number", i) for i in self.ids + self.codes] + [("id_number", spaced(self.ids[11]))]
        out.append(("person", padded(self.persons[8])))
        out.append(("address", spaced_address(self.addresses[4])))
        for p in self.phones:
            out += [("phone", p), ("phone", "{}-{}-{}".format(p[:3], p[3:7], p[7:])),
                    ("phone", "".join(chr(0xFF10 + int(d)) for d in p))]
        out += [("address", a) for a in self.addresses] + [("email", e) for e in self.emails]
        return out
