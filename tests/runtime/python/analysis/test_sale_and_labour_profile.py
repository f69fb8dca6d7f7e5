"""The profile of a sale dispute and of a labour arbitration award, read
from files as an import leaves them: the delivery is the date the delivery
clause tells, with who tells it; the goods keep their model; the award's
number gives the stage, its applicant and respondent are the case's sides,
its arbitrator sits on the bench, every claim and award has its page, and
a period a claim asks to be paid for is no payment in the timeline."""

import unittest

from support import Vault

from analysis import loan_case
from core import case_elements, extract, fact_rules
from core.case_text import Page

# The award as its text layer reads: the claims run on after the filing in
# one block, the applicant's story of his wage is cut at a comma.
AWARD = [[
    "上海市浦东新区劳动人事争议仲裁委员会\n裁 决 书\n浦劳人仲（2024）办字第1234号",
    "申请人：陈某某，男，1990年7月8日出生，住上海市浦东新区张杨路500号。",
    "被申请人：上海星辰科技有限公司，住所地上海市浦东新区祖冲之路899号。",
    "法定代表人：冯星，该公司董事长。",
    "申请人陈某某与被申请人上海星辰科技有限公司劳动争议一案，本委于2024年2月1日立案受理。申请人请求：1.被申请人支付违法解除"
    "劳动合同赔偿金96,000元；2.支付2023年1月至6月未签书面劳动合同二倍工资差额44,000元；3.支付延时加班工资12,500元。",
    "申请人称，其于2022年12月1日入职被申请人处任软件工程师，月工资16,000元，",
    "被申请人于2024年1月5日以末位淘汰为由解除劳动合同。",
    "被申请人辩称，申请人考核不合格，解除合法。",
], [
    "经审理查明：申请人于2022年12月1日入职，月工资16,000元，双方于2023年7月1日签订书面劳动合同。",
    "被申请人于2024年1月5日以末位淘汰为由解除劳动合同。",
    "本委认为，用人单位以末位淘汰为由单方解除劳动合同，属违法解除。",
    "裁决如下：",
    "一、被申请人于本裁决生效之日起七日内支付申请人违法解除劳动合同赔偿金96,000元；",
    "二、被申请人于本裁决生效之日起七日内支付申请人未签书面劳动合同二倍工资差额80,000元；",
    "三、对申请人的其他仲裁请求不予支持。",
    "仲 裁 员  韩仲裁\n二〇二四年四月二十二日\n书 记 员  蒋书记",
]]

SALE_JUDGMENT = [[
    "上海市闵行区人民法院\n民 事 判 决 书\n（2024）沪0112民初5678号",
    "原告：上海甲乙贸易有限公司，住所地上海市闵行区莘庄路100号。",
    "被告：苏州丙丁机械有限公司，住所地江苏省苏州市吴中区木渎镇工业园8号。",
    "原告上海甲乙贸易有限公司与被告苏州丙丁机械有限公司买卖合同纠纷一案，本院于2024年3月5日立案后，依法适用简易程序。",
    "原告向本院提出诉讼请求：1.判令被告更换存在质量瑕疵的数控车床2台；2.判令被告赔偿停工损失人民币150,000元。",
    "事实和理由：2023年1月18日，双方签订《设备买卖合同》，约定原告向被告购买数控车床CK6150共10台，单价120,000元，"
    "总价1,200,000元，被告应于2023年3月15日前交付。被告于2023年3月15日交付，原告验收后发现第3号、第7号车床主轴存在异响。",
], [
    "本院经审理认定事实如下：2023年1月18日，双方签订《设备买卖合同》，约定总价款1,200,000元。被告于2023年3月15日交付车床"
    "10台，原告已支付货款240,000元。经鉴定，第3号、第7号车床主轴轴承存在制造缺陷，属于质量瑕疵。",
    "本院认为，出卖人交付的标的物不符合质量要求的，买受人可以请求承担修理、更换等违约责任。判决如下：",
    "一、被告苏州丙丁机械有限公司于本判决生效之日起十五日内为原告更换数控车床2台；",
    "二、被告苏州丙丁机械有限公司于本判决生效之日起十日内赔偿原告停工损失人民币80,000元；三、驳回原告的其他诉讼请求。",
    "审 判 员  林公正\n二〇二四年六月十八日\n书 记 员  何记录",
]]

CONTRACT = [[
    "设备买卖合同",
    "甲方：上海甲乙贸易有限公司\n乙方：苏州丙丁机械有限公司\n签订日期：2023年1月18日",
    "第一条 标的物：数控车床CK6150，数量10台，单价人民币120,000元，总价人民币1,200,000元。",
    "第二条 交付：乙方应于2023年3月15日前将货物送至甲方闵行仓库。",
    "第三条 付款：甲方验收合格后三十日内付清全部货款。",
]]


def page(text, doc_type="judgment", doc_id="d1", page_no=1):
    return Page(doc_id, "文书", doc_id + "_p%d" % page_no, page_no, text, doc_type)


def tags(field):
    return [(t["prefix"], t["text"], t["doc_id"], t["seq_page_num"]) for t in field["tags"]]


class RulesTest(unittest.TestCase):
    def test_a_labour_committees_number_gives_the_stage(self):
        cases = [
            ("浦劳人仲（2024）办字第1234号", "浦劳人仲（2024）办字第1234号", "labor_arbitration"),
            ("案号：京朝劳人仲字〔2026〕第12345号。", "京朝劳人仲字〔2026〕第12345号", "labor_arbitration"),
            ("该委作出沪劳人仲(2023)第88号裁决", "沪劳人仲（2023）第88号", "labor_arbitration"),
            ("（2026）京仲案字第0890号", "（2026）京仲案字第0890号", "arbitration"),
            ("（2024）沪0112民初5678号", "（2024）沪0112民初5678号", "first_instance"),
        ]
        for text, number, stage in cases:
            with self.subTest(text):
                self.assertEqual([(n["case_number"], n["stage"]) for n in case_elements.case_numbers([page(text)])],
                                 [(number, stage)])
        # A committee's place tells no court's tier.
        ts = case_elements.trial_system([page("上海市浦东新区劳动人事争议仲裁委员会\n浦劳人仲（2024）办字第1234号")],
                                        [], "first_instance", "auto", "")
        self.assertEqual((ts["system_label"], ts["current_stage"], ts["current_stage_label"],
                          ts["current_court_tier_label"]), ("劳动争议 · 仲裁前置", "labor_arbitration", "劳动仲裁", ""))
        self.assertEqual([(s["court_name"], s["case_number"]) for s in ts["instance_chain"]],
                         [("上海市浦东新区劳动人事争议仲裁委员会", "浦劳人仲（2024）办字第1234号")])

    def test_letter_spaced_roles_of_the_bench(self):
        cases = [
            ("仲 裁 员  韩仲裁\n书 记 员  蒋书记", [("仲裁员", "韩仲裁"), ("书记员", "蒋书记")]),
            ("首 席 仲 裁 员　王大明\n仲　裁　员　李　娜", [("首席仲裁员", "王大明"), ("仲裁员", "李娜")]),
            ("人 民 陪 审 员　孙丽", [("人民陪审员", "孙丽")]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual([(j["role"], j["name"]) for j in case_elements.bench([page(text)])], expected)

    def test_the_goods_keep_their_model(self):
        cases = [
            ("约定原告向被告购买数控车床CK6150共10台，单价120,000元。", "数控车床CK6150"),
            ("第一条 标的物：数控车床CK6150，数量10台。", "数控车床CK6150"),
            ("原告向被告采购螺纹钢HRB400 100吨。", "螺纹钢HRB400"),
            ("原告向被告采购钢材100吨，总价50万元。", "钢材"),
            ("被告向原告出售空调KFR-35GW一批。", "空调KFR-35GW"),
        ]
        for text, goods in cases:
            with self.subTest(text):
                fields = {f["key"]: f for f in case_elements.sale_fields([page(text, "other")], [], {})}
                self.assertEqual(fields["goods"]["value"], goods)

    def test_a_delivery_is_the_date_its_clause_tells(self):
        cases = [
            ("the signing opens the sentence that agrees the delivery",
             "2023年1月18日，双方签订《设备买卖合同》，被告应于2023年3月15日前交付。", "2023-03-15"),
            ("a date alone before the clause that delivers", "2023年4月2日，被告向原告交付货物。", "2023-04-02"),
            ("a date alone before a clause of something else", "2023年1月18日，双方签订合同，约定货到验收。", None),
            ("a service record signs for court papers", "送达回证\n受送达人：某公司\n签收日期：2024年3月8日", None),
        ]
        for name, text, date in cases:
            with self.subTest(name):
                fields = {f["key"]: f for f in case_elements.sale_fields([page(text, "other")], [], {})}
                self.assertEqual(fields["delivery"]["value"], date)

    def test_a_claim_item_is_no_payment_and_its_period_no_event(self):
        claim = "2.支付2023年1月至6月未签书面劳动合同二倍工资差额44,000元；"
        interest = "2.请求判令被告支付自2023年9月6日起至实际清偿之日止的利息。"
        cases = [
            # (sentence, the date in it, a payment sentence, the date claims a period)
            (claim, "2023年1月", False, True),
            ("（3）判令被告偿还借款本金100,000元；", None, False, False),
            (interest, "2023年9月6日", False, True),
            ("被告于2023年1月至6月分三次向原告支付货款30,000元。", "2023年1月", True, False),
            ("2023年3月6日，原告通过银行转账向被告支付借款100,000元。", "2023年3月6日", True, False),
            # A term agreed is no claim: its period stays an event.
            ("双方约定借款期限自2023年1月1日至2023年12月31日。", "2023年1月1日", True, False),
        ]
        for sentence, raw, payment, period in cases:
            with self.subTest(sentence):
                self.assertEqual(fact_rules.is_payment_sentence(sentence), payment)
                if raw:
                    (found,) = [d for d in fact_rules.find_dates(sentence) if d.raw == raw]
                    self.assertEqual(fact_rules.claims_a_period(sentence, found, sentence), period)
        # The figure an item states is claimed, unless a contract's clause
        # agrees it.
        for sentence, doc_type, kind in ((claim, "judgment", "claim"), (claim, "pleading", "claim"),
                                         ("2.支付方式：甲方于签约后支付货款500,000元。", "contract", "term")):
            with self.subTest(sentence, doc_type=doc_type):
                self.assertEqual(extract.figure_kind(sentence, doc_type, False), kind)


class ImportedCasesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vault = Vault(cleanup=cls.addClassCleanup)
        cls.profiles, cls.docs = {}, {}
        for case_id, files in (("labour", [("劳动争议仲裁裁决书.pdf", AWARD, "pdf")]),
                               ("sale", [("买卖合同纠纷民事判决书.pdf", SALE_JUDGMENT, "pdf"),
                                         ("设备买卖合同.pdf", CONTRACT, "pdf")])):
            cls.vault.add_case(case_id)
            cls.docs.update(loan_case.import_files(cls.vault, case_id, files))
            r = cls.vault.run("case-profile", "--case-id", case_id, pythonpath=True)
            assert r.code == 0, r
            cls.profiles[case_id] = r.json

    def fields(self, case_id):
        return {f["key"]: f for f in self.profiles[case_id]["profile"]["domain_fields"]}

    def test_the_sale_delivery_and_goods_with_who_tells_them(self):
        judgment, contract = self.docs["买卖合同纠纷民事判决书.pdf"], self.docs["设备买卖合同.pdf"]
        fields = self.fields("sale")
        self.assertEqual(fields["delivery"]["value"], "2023-03-15")
        self.assertEqual(tags(fields["delivery"]), [("查明", "2023-03-15", judgment, 2),
                                                    ("约定", "2023-03-15", contract, 1),
                                                    ("诉请", "2023-03-15", judgment, 1)])
        self.assertEqual(fields["goods"]["value"], "数控车床CK6150")
        self.assertEqual(tags(fields["goods"]), [("约定", "数控车床CK6150", contract, 1),
                                                 ("诉请", "数控车床CK6150", judgment, 1)])
        self.assertEqual(tags(fields["dispute_amounts"]), [("诉请", "¥150,000.00", judgment, 1),
                                                           ("判决", "¥80,000.00", judgment, 2)])

    def test_the_award_is_a_labour_arbitration(self):
        award = self.docs["劳动争议仲裁裁决书.pdf"]
        answer = self.profiles["labour"]
        profile = answer["profile"]
        ts = profile["trial_system"]
        self.assertEqual((ts["system_label"], ts["current_stage"], ts["inferred_stage"]),
                         ("劳动争议 · 仲裁前置", "labor_arbitration", "labor_arbitration"))
        self.assertEqual([(s["case_number"], s["doc_id"], s["seq_page_num"]) for s in ts["instance_chain"]],
                         [("浦劳人仲（2024）办字第1234号", award, 1)])
        self.assertEqual([(j["role"], j["name"], j["seq_page_num"]) for j in profile["judges"]],
                         [("仲裁员", "韩仲裁", 2), ("书记员", "蒋书记", 2)])
        self.assertEqual((profile["parties"].get("plaintiff"), profile["parties"].get("defendant")),
                         (["陈某某"], ["上海星辰科技有限公司"]))
        self.assertEqual(answer["readiness"]["reasons"], [])
        with self.vault.connect() as conn:
            self.assertEqual(sorted(conn.execute("SELECT name, person_role, appellate_role FROM entities_persons "
                                                 "WHERE case_id = 'labour'")),
                             [("上海星辰科技有限公司", "defendant", "respondent"), ("冯星", "legal_rep", None),
                              ("陈某某", "plaintiff", "applicant")])

    def test_every_claim_and_award_of_the_award_with_its_page(self):
        award = self.docs["劳动争议仲裁裁决书.pdf"]
        self.assertEqual(tags(self.fields("labour")["dispute_amounts"]), [
            ("诉请", "¥96,000.00", award, 1), ("判决", "¥96,000.00", award, 2), ("判决", "¥80,000.00", award, 2),
            ("诉请", "¥44,000.00", award, 1), ("诉请", "¥12,500.00", award, 1)])

    def test_the_labour_elements(self):
        award = self.docs["劳动争议仲裁裁决书.pdf"]
        fields = self.fields("labour")
        expected = {
            "hire_date": "2022-12-01", "monthly_wage": "¥16,000.00", "termination_date": "2024-01-05",
            "termination_reason": "末位淘汰",
        }
        for key, value in expected.items():
            with self.subTest(key):
                self.assertEqual(fields[key]["value"], value)
                # The committee's finding first, then the applicant's story.
                self.assertEqual(tags(fields[key]), [("查明", value, award, 2), ("诉请", value, award, 1)])

    def test_elements_stored_under_older_rules_are_read_again(self):
        def court():
            r = self.vault.run("case-profile", "--case-id", "labour", pythonpath=True)
            self.assertEqual(r.code, 0, r)
            return r.json["profile"]["court_name"]

        court()
        for name, inputs, expected in (
                ("read with the current rules", "inputs", "stored"),
                ("read with older rules", "json_set(inputs, '$[5]', 1)", "上海市浦东新区劳动人事争议仲裁委员会")):
            with self.subTest(name):
                self.vault.execute("UPDATE case_profile_results SET inputs = {}, value_json = json_set(value_json, "
                                   "'$.court_name', 'stored') WHERE case_id = 'labour' AND name = 'elements'"
                                   .format(inputs))
                self.assertEqual(court(), expected)

    def test_a_claimed_period_is_no_payment_in_the_timeline(self):
        with self.vault.connect() as conn:
            events = sorted(conn.execute("SELECT event_date_sort, event_type, event_title FROM entities_events "
                                         "WHERE case_id = 'labour'"))
            claims = sorted(conn.execute("SELECT kind, amount_cents FROM case_dispute_figures WHERE case_id = 'labour' "
                                         "AND kind = 'claim'"))
        self.assertEqual([e for e in events if "44,000" in e[2] or e[1] == "payment"], [])
        self.assertEqual([(d, t) for d, t, _title in events if t == "employment"],
                         [("2022-12-01", "employment"), ("2024-01-05", "employment")])
        self.assertEqual(claims, [("claim", 1250000), ("claim", 4400000), ("claim", 9600000)])


if __name__ == "__main__":
    unittest.main()
