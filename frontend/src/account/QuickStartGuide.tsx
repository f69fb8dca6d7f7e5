// The quick start guide: four steps shown once at first start (and from the
// status bar at any time), the first of them the e-mail-code sign-in, then a
// short tour of import, reading and privacy. Its e-mail, code and countdown
// last for the run; the step and message start afresh at each opening.
import { Check, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { backend } from "../shared/client";
import { UI_LANGUAGES, useLanguage } from "../shared/language";
import type { AccountStatus } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass, primaryButton, secondaryButton } from "../shared/ui/formStyles";
import { codeAccepted, emailAccepted, type GuideEnd } from "./accountLogic";
import { useCountdown } from "./useCountdown";

type Triple = readonly [string, string, string];

export interface QuickStartGuideProps {
  open: boolean;
  status: AccountStatus | null;
  caseCount: number;
  onStatusChanged: (s: AccountStatus) => void;
  onDone: (how: GuideEnd) => void;
}

const STEPS: Triple[] = [
  ["1. 登录", "1. Sign In", "1. サインイン"],
  ["2. 新建与导入卷宗", "2. Import Files", "2. 作成と取り込み"],
  ["3. 核卷与全卷对话", "3. Read & Ask", "3. 閲覧と対話"],
  ["4. 保密与外部 AI", "4. Privacy & MCP", "4. 秘匿と外部 AI"],
];

function Card({ title, text }: { title: string; text: string }) {
  return (
    <div className="rounded-lg border border-[var(--km-border)] p-2.5">
      <div className="font-semibold">{title}</div>
      <p className="mt-1 text-[var(--km-text-secondary)]">{text}</p>
    </div>
  );
}

export function QuickStartGuide(p: QuickStartGuideProps) {
  const { tr, setLang } = useLanguage();
  const [step, setStep] = useState(0);
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [left, startCountdown] = useCountdown();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: Triple | string } | null>(null);
  const emailRef = useRef<HTMLInputElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);
  const signedIn = Boolean(p.status?.logged_in);

  useEffect(() => {
    if (!p.open) return;
    setStep(0);
    setMessage(null);
    if (p.status?.email) setEmail((e) => e || p.status!.email!);
    if (!p.status?.logged_in) {
      const t = setTimeout(() => emailRef.current?.focus(), 60);
      return () => clearTimeout(t);
    }
    // Only an opening resets the step and the message.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.open]);

  if (!p.open) return null;
  const go = (n: number) => {
    setMessage(null);
    setStep(n);
  };
  const send = async () => {
    if (!emailAccepted(email)) return setMessage({ ok: false, text: ["请输入有效的电子邮箱地址", "Please enter a valid email address", "有効なメールアドレスを入力してください"] });
    setBusy(true);
    setMessage(null);
    try {
      const r = await backend.authSendOtp(email.trim(), null);
      setCodeSent(true);
      startCountdown();
      const m = typeof r?.message === "string" && r.message ? r.message : null;
      setMessage({ ok: true, text: m ?? ["6 位验证码已发送至您的邮箱，请查收并填入下方", "6-digit verification code sent to your inbox", "6 桁の確認コードをメールに送信しました。下に入力してください"] });
      setTimeout(() => codeRef.current?.focus(), 50);
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    if (!codeAccepted(code, 4)) return setMessage({ ok: false, text: ["请输入邮箱收到的 6 位数字验证码", "Please enter the 6-digit verification code", "メールに届いた 6 桁の確認コードを入力してください"] });
    setBusy(true);
    setMessage(null);
    try {
      const s = await backend.authVerifyOtp(email.trim(), code.trim(), null);
      p.onStatusChanged(s);
      setCode("");
      setMessage({ ok: true, text: ["登录成功！官方内置高速算力已就绪，点击右下角「下一步」了解 3 个基本操作即可开始办案。", "Signed in! Built-in cloud compute is ready. Click Next to view the 3-step quick tour.", "サインインしました。内蔵のクラウド計算資源が使えます。「次へ」で 3 つの基本操作をご覧ください。"] });
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const submit = (ev: FormEvent) => {
    ev.preventDefault();
    if (!busy) void (codeSent ? verify() : send());
  };
  const done = (how: GuideEnd) => p.onDone(how);
  const show = (t: Triple | string) => (typeof t === "string" ? t : tr(...t));

  const footer = (
    <div className="flex w-full items-center gap-2">
      {step === 0 ? (
        <button type="button" className="text-xs underline" onClick={() => go(1)} id="km-guide-skip">
          {signedIn ? tr("跳过引导，直接进入工作台", "Skip guide", "ガイドをスキップ") : tr("暂不登录，先看 30 秒操作介绍 →", "Skip sign-in & view tour →", "サインインせずに 30 秒の紹介を見る →")}
        </button>
      ) : (
        <button type="button" className="text-xs underline" onClick={() => go(step - 1)}>{tr("← 上一步", "← Back", "← 戻る")}</button>
      )}
      <span className="flex-1" />
      {step < 3 ? (
        <button type="button" className={step === 0 && !signedIn ? secondaryButton : primaryButton} onClick={() => go(step + 1)} id="km-guide-next">
          {step === 0 && signedIn ? tr("下一步：新建与导入卷宗", "Next: Create & Import", "次へ：作成と取り込み") : tr("下一步", "Next", "次へ")}
        </button>
      ) : p.caseCount > 0 ? (
        <>
          <button type="button" className={secondaryButton} onClick={() => done("close")}>{tr("进入工作台", "Enter Workbench", "ワークベンチへ")}</button>
          <button type="button" className={primaryButton} onClick={() => done("close")} id="km-guide-finish">{tr("完成引导 · 开始办案", "Finish & Start Working", "ガイド完了 · 作業を開始")}</button>
        </>
      ) : (
        <button type="button" className={primaryButton} onClick={() => done("create_case")} id="km-guide-finish">{tr("完成引导 · 新建第一个案件", "Finish & Create First Case", "ガイド完了 · 最初の案件を作成")}</button>
      )}
    </div>
  );

  return (
    <Dialog title={tr("欢迎使用 kESTRELmOUND / 隼丘 · 快速上手引导", "Welcome to kESTRELmOUND · Quick Start Guide", "kESTRELmOUND へようこそ · クイックスタートガイド")} onClose={() => done("close")} footer={footer} widthClassName="w-[42rem] max-w-full" id="km-guide">
      <div className="space-y-3 text-xs">
        <div className="flex items-center gap-2">
          <img src="/app-icon.png" alt="" className="h-6 w-6" />
          <p className="flex-1 text-[var(--km-text-secondary)]">{tr("1 分钟完成账号激活并掌握全案数据基座核心操作（后续可在底栏「模式」随时重看）", "1-minute setup & core workflow tour (re-open anytime from the bottom status bar)", "1 分でアカウントを有効にし、基本操作を確認（下部ステータスバーの「モード」からいつでも再表示）")}</p>
          {UI_LANGUAGES.map((l) => (
            <button key={l.id} type="button" className="rounded border border-[var(--km-border)] px-1.5" onClick={() => setLang(l.id)} data-lang={l.id} title={l.label} aria-label={l.label}>{l.short}</button>
          ))}
          <button type="button" onClick={() => done("close")} aria-label={tr("关闭引导", "Close guide", "ガイドを閉じる")} title={tr("关闭引导", "Close guide", "ガイドを閉じる")}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="grid grid-cols-4 gap-1">
          {STEPS.map((s, i) => (
            <button key={s[1]} type="button" onClick={() => go(i)} data-step={i} aria-current={i === step ? "step" : undefined}
              className={`flex items-center justify-center gap-1 rounded-md px-2 py-1 ${i === step ? "bg-[var(--km-accent)] text-white" : "border border-[var(--km-border)]"}`}>
              {(i < step || (i === 0 && signedIn)) && <Check size={11} aria-hidden="true" />}
              {tr(...s)}
            </button>
          ))}
        </div>

        {step === 0 && (
          <div className="space-y-2">
            <div className="font-semibold">{tr("填写邮箱收取 6 位验证码完成登录", "Sign in with your email & 6-digit verification code", "メールに届く 6 桁のコードでサインイン")}</div>
            <p className="text-[var(--km-text-secondary)]">{tr("登录后即可直接使用内置的托管算力，无需自行申请任何 API Key。", "Once signed in, the built-in hosted compute works without any API key of your own.", "サインインすると、自前の API キーなしで内蔵のホスト型計算資源を使えます。")}</p>
            {signedIn ? (
              <div className="rounded-md border border-emerald-300 bg-emerald-50 px-3 py-2 text-emerald-900" id="km-guide-signed-in">
                {tr("账号已登录并就绪：", "Signed in & ready: ", "サインイン済み：")}<span data-user-text="">{p.status?.email ?? ""}</span>
              </div>
            ) : (
              <form className="space-y-2" onSubmit={submit} id="km-guide-form">
                <label className="flex flex-col gap-1">
                  <span>{tr("常用电子邮箱", "Email Address", "メールアドレス")}</span>
                  <div className="flex gap-2">
                    <input ref={emailRef} type="email" required className={inputClass} value={email} placeholder="lawyer@example-lawfirm.com" onChange={(e) => setEmail(e.target.value)} id="km-guide-email" />
                    <button type="button" className={secondaryButton} disabled={busy || left > 0} onClick={() => void send()} id="km-guide-send">
                      {left > 0 ? `${left}s` : codeSent ? tr("重新发送", "Resend", "再送信") : tr("获取验证码", "Send Code", "コードを取得")}
                    </button>
                  </div>
                </label>
                {codeSent && (
                  <label className="flex flex-col gap-1">
                    <span>{tr("邮箱收到的 6 位数字验证码", "6-Digit Verification Code", "6 桁の確認コード")}</span>
                    <div className="flex gap-2">
                      <input ref={codeRef} inputMode="numeric" maxLength={8} className={`${inputClass} tracking-[0.4em]`} value={code} placeholder="123456" onChange={(e) => setCode(e.target.value)} id="km-guide-code" />
                      <button type="submit" className={primaryButton} disabled={busy} id="km-guide-verify">{tr("验证并激活账号", "Verify & Sign In", "確認してサインイン")}</button>
                    </div>
                  </label>
                )}
              </form>
            )}
            {message && <p className={`break-all ${message.ok ? "text-emerald-700" : "text-rose-700"}`} id="km-guide-message" role={message.ok ? "status" : "alert"}>{show(message.text)}</p>}
            <div className="font-semibold">{tr("认识主界面左下角的两个常用入口：", "Two everyday buttons at the bottom-left of the sidebar:", "左下にある 2 つのよく使う入口：")}</div>
            <div className="grid grid-cols-2 gap-2">
              <Card title={tr("左下角「账号中心」", "Bottom-Left: Account Center", "左下「アカウントセンター」")} text={tr("登录、同步账号，并填写起草文书时自动带入的律师名片。", "Sign in, sync your account, and fill in the counsel card that drafted documents carry.", "サインインと同期、作成書類に入る弁護士カードの入力。")} />
              <Card title={tr("左下角「工作台设置」", "Bottom-Left: Workbench Settings", "左下「ワークベンチ設定」")} text={tr("配置算力方案与本地数据库路径，并通过 MCP 连接外部 AI。", "Set up compute channels and the local database path, and connect external AI over MCP.", "計算プロファイルとローカル DB のパスを設定し、MCP で外部 AI に接続します。")} />
            </div>
          </div>
        )}
        {step === 1 && (
          <div className="space-y-2">
            <div className="font-semibold">{tr("第 2 步 · 新建案件并拖入全格式原始案卷", "Step 2 · Create a Case & Drop Any Dossier Format", "ステップ 2 · 案件を作成し、あらゆる形式の資料を取り込む")}</div>
            <p>{tr("先筑牢零遗漏的本地结构化证据库，后续检索、整理与分析全部水到渠成：", "Build a zero-omission local structured database once for instant downstream work:", "漏れのないローカルの証拠データベースを一度作れば、検索・整理・分析がすぐに進みます：")}</p>
            <Card title={tr("① 案件列表中的「新建案件」", "① 'New Case' in the case list", "① 案件リストの「案件を新規作成」")} text={tr("设定案件名称、执业领域（民商事 / 刑辩 / 行政 / 非诉）与我方立场；推荐绑定本地办案文件夹，后续新增材料可一键「增量扫描」自动跳过已入库文件。", "Set case title, practice lens, and client side. Bind your local case folder for 1-click SHA-256 incremental sync.", "案件名・分野・立場を設定し、ローカルの案件フォルダを結び付けると、ワンクリックの差分スキャンで取り込み済みのファイルを飛ばせます。")} />
            <Card title={tr("② 顶栏「增量扫描」「拖入新件」或直接拖拽", "② 'Scan New' or 'Drop Files' in the top bar, or drag & drop", "② 上部バーの「増分スキャン」「ファイルをドロップ」またはドラッグ＆ドロップ")} text={tr("扫描版 PDF、长截图、内嵌截图的 Word、Excel 银行流水、庭审录音都能导入；扫描件由视觉模型或本机 OCR 逐页转写，电子原件在本机直接读取。", "Scanned PDFs, long screenshots, Word files with embedded images, Excel bank statements and hearing recordings all import; scans are transcribed page by page by a vision model or local OCR, digital originals are read locally.", "スキャン PDF、長いスクリーンショット、画像入り Word、Excel の取引明細、審理の録音を取り込めます。スキャンは視覚モデルかローカル OCR でページごとに読み取り、電子原本はこの端末で直接読みます。")} />
          </div>
        )}
        {step === 2 && (
          <div className="space-y-2">
            <div className="font-semibold">{tr("第 3 步 · 左图右文核卷、待核防幻觉与对话查卷", "Step 3 · Dual-Pane Reader, Pending QC & Grounded Chat", "ステップ 3 · 2 画面の閲覧、要確認リスト、根拠付きの対話")}</div>
            <p>{tr("左侧竖排导航栏随时切换核心视图，右上角开启全卷对话：", "Switch views from the left activity rail and open Grounded Chat at top-right:", "左の縦のナビゲーションでビューを切り替え、右上から対話を開きます：")}</p>
            <div className="grid grid-cols-3 gap-2">
              <Card title={tr("双栏对照阅卷", "Dual-Pane Reader", "2 画面の閲覧")} text={tr("左看高清原件（双指 500% 缩放、框选局部重识别），右看精转文本，三层页码同屏对照。", "Original scan on the left (500% zoom & region re-OCR), structured text on the right.", "左に原本（500% ズーム・範囲の再認識）、右に読み取った本文。")} />
              <Card title={tr("待核清单零幻觉", "Pending QC Queue", "要確認リスト")} text={tr("红章叠字或复印模糊处绝不替您瞎猜数字，主动拦截至左侧「待核清单」逐条核对销号。", "Seal-overlapped dates and blurry digits are never guessed — review them in Pending QC.", "印影の重なりやかすれた数字は推測せず、要確認リストで一件ずつ確かめます。")} />
              <Card title={tr("全卷对话与归档", "Grounded Chat & Filing", "対話と整理")} text={tr("右上角「对话」自然语言拉时间线、核流水（句句附页码溯源）；左侧「整理」一键拆合混扫卷与导出目录。", "Ask cross-document questions with clickable page citations, or auto-split bundles & export catalogs.", "ページ引用付きで資料横断の質問ができ、混在スキャンの分割や目次の出力もできます。")} />
            </div>
          </div>
        )}
        {step === 3 && (
          <div className="space-y-2">
            <div className="font-semibold">{tr("第 4 步 · 案卷 100% 本地留存 · 可逆脱敏连接外部 AI", "Step 4 · 100% Local Vault · Reversible Redaction & External AI", "ステップ 4 · 資料は 100% ローカル · 可逆匿名化と外部 AI")}</div>
            <p>{tr("严守律师执业保密底线，同时开放连接任意顶级推理大脑：", "Strict local confidentiality combined with open MCP agent connectivity:", "守秘義務を守りつつ、MCP で外部のエージェントにも接続できます：")}</p>
            <div className="grid grid-cols-2 gap-2">
              <Card title={tr("不建云端案卷库，数据永留本机", "Zero Cloud Dossier Retention", "クラウドに資料を置かない")} text={tr("所有原始卷宗、SQLite 数据库、向量索引与脱敏密码本均存储在您电脑本地硬盘中，隼丘云端绝不留存任何客户案卷。", "Original files, SQLite databases, vector indexes, and redaction keys stay 100% on your local disk.", "原本・SQLite データベース・ベクトル索引・匿名化の対応表はすべてローカルのディスクに残ります。")} />
              <Card title={tr("可逆脱敏 × 一键挂载外部 AI (MCP)", "Reversible Redaction × 1-Click MCP", "可逆匿名化 × ワンクリック MCP")} text={tr("可在左侧「可逆脱敏」将真名与账号替换为稳定代号，并在左下角「工作台设置 → 连接外部 AI」一键挂载 Claude、Codex、WorkBuddy、Kimi 或豆包工作。", "Mask real names locally and mount Claude, Codex, WorkBuddy, Kimi, or Doubao in 1 click via Settings → External AI.", "実名や口座を安定した記号に置き換え、「設定 → 外部AI連携」から Claude・Codex・WorkBuddy・Kimi・Doubao にワンクリックで接続できます。")} />
            </div>
          </div>
        )}
      </div>
    </Dialog>
  );
}
