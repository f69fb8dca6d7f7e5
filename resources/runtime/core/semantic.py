"""The local text vectoriser of the embedding job: 256 signed, logarithmically
weighted, hashed features (legal concepts, Chinese and Japanese character
grams, ASCII words), normalised to unit length.

The back end makes every search query's vector with its own copy of this
procedure (src/semantic/local_vectors.cpp) and compares it with the vectors
stored here, so both must give the same floats for the same text, to the
last bit: the same concept table, weights, character classes and feature
order, and the same double arithmetic. tests/search/golden_vectors.json
holds the two together; change both sides, and that file, at once.

Standard library only, no network, no shared state."""

import functools
import math
import struct

# The model id the vectors are stored under; the vector search reads only it.
MODEL_ID = "local-legal-tfidf-256"
DIMENSIONS = 256

# Part of the model: the rows, their order and every keyword (lower case,
# because they are looked up in the lower-cased text). "解雇" is listed twice
# under c_labor, as a Chinese and as a Japanese term; both count.
LEGAL_CONCEPTS = (
    ("c_penalty", ("违约金", "滞纳金", "逾期利息", "违约责任", "赔偿损失", "惩罚性赔偿", "日万分之", "罚息",
                   "违约方", "承担违约", "違約金", "遅延損害金", "損害賠償", "債務不履行", "liquidated damages",
                   "late fee")),
    ("c_equity", ("股权转让", "股权回购", "增资扩股", "出资额", "认缴", "实缴", "股东会", "持股比例", "代持股",
                  "隐名股东", "对赌", "投资协议", "株式譲渡", "株主総会", "出資", "share transfer", "shareholder")),
    ("c_payment", ("银行回单", "转账", "汇款", "打款", "付款", "收款人", "付款人", "流水", "价款", "本金", "尾款",
                   "定金", "预付款", "支付凭证", "振込", "送金", "支払", "代金", "領収書", "預金", "wire transfer",
                   "remittance", "payment")),
    ("c_loan", ("借款", "借条", "欠条", "借贷", "还款", "利息", "年利率", "lpr", "担保", "保证人", "连带责任", "抵押",
                "质押", "消費貸借", "借用書", "貸付金", "返済", "連帯保証", "抵当権", "loan", "guarantor", "interest")),
    ("c_trade_secret", ("商业秘密", "技术秘密", "源代码", "代码", "客户名单", "保密协议", "竞业限制", "竞业禁止",
                        "泄密", "披露", "非法获取", "窃取", "侵权", "営業秘密", "秘密保持", "競業避止", "不正競争",
                        "trade secret", "nda", "confidential")),
    ("c_labor", ("劳动合同", "入职", "离职", "辞职", "解雇", "辞退", "经济补偿", "工资", "薪酬", "社保", "公积金",
                 "岗位", "职务", "任免", "労働契約", "解雇", "退職", "賃金", "残業代", "employment", "termination",
                 "salary")),
    ("c_contract", ("合同", "协议", "补充协议", "备忘录", "承诺书", "签订", "签署", "解除合同", "终止协议", "生效",
                    "条款", "履行", "契約", "合意書", "覚書", "解除", "締結", "contract", "agreement", "breach")),
    ("c_stamp", ("公章", "合同专用章", "财务专用章", "法定代表人", "骑缝章", "印章", "盖章", "签字", "捺印", "手印",
                 "压字", "印鑑", "実印", "代表者印", "契印", "割印", "署名", "押印", "seal", "signature")),
    ("c_forensic", ("司法鉴定", "鉴定意见", "公证书", "公证处", "保全网", "电子数据", "取证录像", "哈希", "sha256",
                    "md5", "勘验", "检测报告", "鑑定", "公正証書", "公証役場", "電磁的記録", "forensic", "notary",
                    "affidavit")),
    ("c_litigation", ("起诉状", "答辩状", "判决书", "裁定书", "调解书", "传票", "应诉通知", "举证通知", "开庭", "立案",
                      "管辖", "诉讼请求", "仲裁", "訴状", "答弁書", "準備書面", "判決", "決定", "和解", "既判力",
                      "一事不再理", "控訴", "上告", "訴訟物", "請求の趣旨", "complaint", "judgment", "pleading",
                      "res judicata")),
    ("c_preserv", ("财产保全", "查封", "冻结", "扣押", "先予执行", "强制执行", "失信", "限高", "执行裁定", "仮差押",
                   "仮処分", "差押", "強制執行", "保全", "injunction", "attachment", "garnishment")),
    ("c_notice", ("律师函", "催告函", "通知书", "解除通知", "送达", "邮寄", "快递", "签收", "微信", "聊天记录",
                  "电子邮件", "内容証明", "催告書", "通知書", "送達", "demand letter", "notice")),
    ("c_corporate", ("营业执照", "统一社会信用代码", "工商变更", "章程", "董事会", "监事", "注册资本", "法定代表人",
                     "合伙企业", "有限合伙", "商業登記", "履歴事項全部証明書", "定款", "取締役", "代表取締役",
                     "株式会社", "articles of incorporation", "director")),
    ("c_delivery", ("交付", "验收", "收货", "交货", "发货", "工程量", "结算", "竣工", "质量异议", "瑕疵", "对账单",
                    "发票", "引渡し", "検収", "納品", "請求書", "契約不適合", "delivery", "acceptance", "invoice")),
    ("c_criminal", ("讯问笔录", "询问笔录", "刑事", "立案决定", "拘留", "逮捕", "取保候审", "公安", "派出所",
                    "检察院", "起诉书", "认罪认罚", "供述調書", "勾留", "起訴状", "検察官", "弁護人", "indictment",
                    "interrogation")),
    ("c_limitation", ("诉讼时效", "时效届满", "中断", "中止", "除斥期间", "起算日", "超过三年", "期限", "消滅時効",
                      "時効援用", "除斥期間", "時効完成", "statute of limitations", "time-barred")),
    ("c_tax_invoice", ("增值税", "专用发票", "普通发票", "开票", "税率", "完税", "财务审计", "会计师事务所",
                       "消費税", "適格請求書", "税務", "監査", "tax", "vat", "audit")),
    ("c_ip_patent", ("专利", "商标", "著作权", "软件著作权", "版权", "外观设计", "发明专利", "许可使用", "权属", "特許",
                     "商標", "著作権", "意匠", "ライセンス", "patent", "trademark", "copyright")),
    ("c_real_estate", ("房屋", "不动产", "租赁", "租金", "押金", "物业", "腾房", "建设工程", "施工合同", "分包", "转包",
                       "建物", "土地", "賃貸借", "賃料", "敷金", "明渡し", "請負", "lease", "rent", "real estate")),
    ("c_fraud_void", ("欺诈", "胁迫", "恶意串通", "无效合同", "撤销", "表见代理", "无权代理", "伪造", "变造", "倒签",
                      "詐欺", "強迫", "無効", "取消", "表見代理", "無権代理", "偽造", "fraud", "void", "forgery")),
)

# The 64-bit FNV-1a constants as published; the stored vectors depend on them.
_FNV_OFFSET_BASIS = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_MASK64 = (1 << 64) - 1

_CONCEPT_WEIGHT = 3.2
_CONCEPT_SECOND_FEATURE = 0.75
_TRIGRAM_WEIGHT = 1.3
_SHORT_GRAM_WEIGHT = 1.0
_WORD_WEIGHT = 1.4
_MIN_NORM = 1e-12

# The Unicode White_Space set (str.strip() would also take U+001C..U+001F).
_WHITE_SPACE = frozenset("\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
                         "\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


# Grams and words repeat across a case's blocks: remembering their slots
# takes the hashing, the slowest step in Python, off most features.
@functools.lru_cache(maxsize=1 << 18)
def feature_slot(feature):
    """(bucket, negative) of a feature text: the low 8 bits of its 64-bit
    FNV-1a hash, and whether bit 8 asks for the weight to be subtracted."""
    h = _FNV_OFFSET_BASIS
    for b in feature.encode("utf-8", "surrogateescape"):
        h = ((h ^ b) * _FNV_PRIME) & _MASK64
    return h & 0xFF, bool(h & 0x100)


def _is_run_char(cp):
    return (cp == 0x3005 or cp == 0x3007 or 0x3041 <= cp <= 0x3096 or 0x309D <= cp <= 0x309E
            or 0x30A1 <= cp <= 0x30FA or 0x30FC <= cp <= 0x30FE or 0x3400 <= cp <= 0x4DBF
            or 0x4E00 <= cp <= 0x9FFF)


def _is_word_char(cp):
    return 0x30 <= cp <= 0x39 or 0x41 <= cp <= 0x5A or 0x61 <= cp <= 0x7A


def _count(counts, key):
    # A dict keeps first-seen order, which is the order the features are
    # added in on both sides.
    counts[key] = counts.get(key, 0) + 1


def _tfidf_tokens(run, grams):
    """Adds the grams of one run: a lone character on its own; otherwise
    every pair, then every triple, left to right. Empties the run."""
    n = len(run)
    if n == 1:
        _count(grams, run[0])
    elif n >= 2:
        for i in range(n - 1):
            _count(grams, run[i] + run[i + 1])
        for i in range(n - 2):
            _count(grams, run[i] + run[i + 1] + run[i + 2])
    run.clear()


def _flush_word(word, words):
    if len(word) >= 2:
        _count(words, "".join(word))
    word.clear()


def _is_blank(text):
    return all(c in _WHITE_SPACE for c in text)


def local_tfidf_vector(text):
    """The 256 values of a text's vector, each already a single-precision
    value (as a Python float); all zeros for a blank text or one without
    features. Never fails."""
    if not isinstance(text, str) or _is_blank(text):
        return [0.0] * DIMENSIONS
    lowered = text.lower()
    acc = [0.0] * DIMENSIONS

    def add(feature, w):
        bucket, negative = feature_slot(feature)
        acc[bucket] += -w if negative else w

    for concept_id, keywords in LEGAL_CONCEPTS:
        hits = sum(1 for kw in keywords if kw in lowered)
        if hits == 0:
            continue
        g = (math.log(hits) + 1.0) * _CONCEPT_WEIGHT
        add("CONCEPT:{}:0".format(concept_id), g)
        add("CONCEPT:{}:1".format(concept_id), g * _CONCEPT_SECOND_FEATURE)

    grams, words, run, word = {}, {}, [], []
    for ch in lowered:
        cp = ord(ch)
        if _is_run_char(cp):
            _flush_word(word, words)
            run.append(ch)
        elif _is_word_char(cp):
            _tfidf_tokens(run, grams)
            word.append(ch)
        else:
            # Surrogate escapes of bytes that were not UTF-8 land here too.
            _tfidf_tokens(run, grams)
            _flush_word(word, words)
    _tfidf_tokens(run, grams)
    _flush_word(word, words)

    for gram, tf in grams.items():
        scale = _TRIGRAM_WEIGHT if len(gram) == 3 else _SHORT_GRAM_WEIGHT
        add("G:" + gram, (math.log(tf) + 1.0) * scale)
    for w, tf in words.items():
        add("A:" + w, (math.log(tf) + 1.0) * _WORD_WEIGHT)

    s = 0.0
    for v in acc:
        s += v * v
    n = math.sqrt(s)
    if not n > _MIN_NORM:
        return [0.0] * DIMENSIONS
    r = 1.0 / n
    # Packing rounds each double to the nearest single-precision value, as
    # the back end's cast does.
    return list(struct.unpack("<256f", struct.pack("<256f", *(v * r for v in acc))))


def vector_bytes(values):
    """The stored form: little-endian single-precision floats, first first."""
    return struct.pack("<{}f".format(len(values)), *values)
