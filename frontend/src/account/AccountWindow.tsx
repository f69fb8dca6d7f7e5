// The account window: signing in to the maker's service with an e-mail code,
// syncing or signing out, the lawyer's card that drafting puts under its
// documents, and in advanced mode the service gateway. A sign-in may go to a
// typed gateway before that gateway is saved; the back end refuses plain http
// to another machine and the window shows its text.
import { Loader2, RefreshCw, X } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import type { AccountStatus, LawyerProfile, SettingsView } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { failureText } from "../shared/ui/ErrorBox";
import { inputClass, primaryButton, secondaryButton } from "../shared/ui/formStyles";
import {
  cardForm, codeAccepted, emailAccepted, GATEWAY_CHIPS, GATEWAYS, gatewayFieldFromStatus, gatewayLabel, gatewayOverride, gatewaySavedText,
  gatewaySaveValue, TITLES,
} from "./accountLogic";
import { useCountdown } from "./useCountdown";

type Triple = readonly [string, string, string];
type Message = { ok: boolean; text: Triple | string } | null;

export interface AccountWindowProps {
  open: boolean;
  status: AccountStatus | null;
  settings: SettingsView | null;
  onStatusChanged: (s: AccountStatus) => void;
  onSettingsSaved: (v: SettingsView) => void;
  onClose: () => void;
}

const CARD_FIELDS: { key: keyof LawyerProfile; label: Triple; placeholder: Triple; mono?: boolean }[] = [
  { key: "law_firm_cn", label: ["律所名称", "Law Firm Name", "法律事務所名"], placeholder: ["填写律师事务所名称", "Enter law firm name", "法律事務所名を入力"] },
  { key: "law_firm_en", label: ["律所英文名称", "Firm English Name", "事務所の英語名"], placeholder: ["选填（用于涉外/双语律师函信头）", "Optional (for bilingual letterhead)", "任意（英文レターヘッド用）"], mono: true },
  { key: "lawyer_name", label: ["经办律师姓名", "Attorney Name", "担当弁護士名"], placeholder: ["填写姓名", "Enter full name", "氏名を入力"] },
  { key: "lawyer_title", label: ["执业身份", "Role / Title", "資格"], placeholder: ["", "", ""] },
  { key: "lawyer_license_no", label: ["执业证号", "Bar Registration No.", "登録番号"], placeholder: ["选填", "Optional", "任意"], mono: true },
  { key: "lawyer_phone", label: ["律师联系电话", "Direct Phone", "直通電話"], placeholder: ["填写手机号或直线电话", "Mobile or direct line", "携帯または直通番号"], mono: true },
  { key: "law_firm_address", label: ["律所办公地址", "Office Address", "事務所の住所"], placeholder: ["选填", "Optional", "任意"] },
  { key: "law_firm_phone", label: ["律所总机电话", "Office Main Phone", "事務所の代表番号"], placeholder: ["选填", "Optional", "任意"], mono: true },
];

export function AccountWindow(p: AccountWindowProps) {
  const { tr, lang } = useLanguage();
  const [section, setSection] = useState<"signin" | "card">("signin");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeSent, setCodeSent] = useState(false);
  const [left, startCountdown] = useCountdown();
  const [gateway, setGateway] = useState("auto");
  const [gatewayOpen, setGatewayOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [cardBusy, setCardBusy] = useState(false);
  const [message, setMessage] = useState<Message>(null);
  const [card, setCard] = useState<LawyerProfile>(() => cardForm(p.settings?.lawyer_profile));
  const codeRef = useRef<HTMLInputElement>(null);
  const signedIn = Boolean(p.status?.logged_in);

  // At each opening (and when the status or the language changes while open): the gateway field and the e-mail.
  useEffect(() => {
    if (!p.open) return;
    setGateway(gatewayFieldFromStatus(p.status));
    if (p.status?.email) setEmail((e) => e || p.status!.email!);
  }, [p.open, p.status, lang]);
  // The card from the settings at each opening and whenever new settings
  // arrive while open, unless the lawyer is editing it: settings saved by
  // another step (the gateway, another window) must not wipe what was typed.
  const cardEdited = useRef(false);
  useEffect(() => {
    if (!p.open) cardEdited.current = false;
  }, [p.open]);
  useEffect(() => {
    if (p.open && !cardEdited.current) setCard(cardForm(p.settings?.lawyer_profile));
  }, [p.open, p.settings]);
  const editCard = (next: LawyerProfile) => {
    cardEdited.current = true;
    setCard(next);
  };
  useEffect(() => {
    if (codeSent) codeRef.current?.focus();
  }, [codeSent]);
  // Signed in, only the card is shown; it stays the visible section after a sign-out.
  useEffect(() => {
    if (signedIn) setSection("card");
  }, [signedIn]);

  if (!p.open) return null;
  const show = (m: Message) => (m === null ? "" : typeof m.text === "string" ? m.text : tr(...m.text));
  const override = gatewayOverride(gateway);

  const sendCode = async () => {
    if (!emailAccepted(email)) return setMessage({ ok: false, text: ["请输入有效的电子邮箱地址。", "Please enter a valid email address.", "有効なメールアドレスを入力してください。"] });
    setBusy(true);
    setMessage(null);
    try {
      const r = await backend.authSendOtp(email.trim(), override);
      setCodeSent(true);
      startCountdown();
      const m = typeof r?.message === "string" && r.message ? r.message : null;
      setMessage({ ok: true, text: m ?? ["验证码已发送，请查收邮箱。", "Verification code sent to your inbox.", "確認コードを送信しました。メールをご確認ください。"] });
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    if (!codeAccepted(code, 1)) return setMessage({ ok: false, text: ["请输入邮箱收到的 6 位验证码。", "Enter the 6-digit verification code.", "メールに届いた 6 桁のコードを入力してください。"] });
    setBusy(true);
    setMessage(null);
    try {
      const s = await backend.authVerifyOtp(email.trim(), code.trim(), override);
      p.onStatusChanged(s);
      setCode("");
      setCodeSent(false);
      setMessage({ ok: true, text: ["登录成功，内置算力与账号同步已就绪。", "Signed in. Built-in compute and account sync are ready.", "サインインしました。内蔵の計算資源とアカウント同期が使えます。"] });
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
      backend.getAuthStatus().then(p.onStatusChanged).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };
  const submitSignIn = (ev: FormEvent) => {
    ev.preventDefault();
    if (busy) return;
    void (codeSent ? verify() : sendCode());
  };
  const accountAction = async (run: () => Promise<AccountStatus>, done: Triple) => {
    setBusy(true);
    setMessage(null);
    try {
      p.onStatusChanged(await run());
      setMessage({ ok: true, text: done });
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const saveGateway = async () => {
    setBusy(true);
    setMessage(null);
    try {
      const s = await backend.authSetApiBaseUrl(gatewaySaveValue(gateway));
      p.onStatusChanged(s);
      setMessage({ ok: true, text: gatewaySavedText(s) });
    } catch (e) {
      setMessage({ ok: false, text: failureText(e) });
    } finally {
      setBusy(false);
    }
  };
  const saveCard = async (ev: FormEvent) => {
    ev.preventDefault();
    setCardBusy(true);
    setMessage(null);
    try {
      const saved = await backend.updateSettings({ lawyer_profile: { ...card } });
      cardEdited.current = false;
      p.onSettingsSaved(saved);
      setMessage({ ok: true, text: ["律师名片已保存，生成起诉状、答辩状、代理词及律师函时将自动带入。", "Counsel card saved — auto-populated when drafting pleadings & letters.", "弁護士カードを保存しました。訴状・答弁書・弁論要旨・弁護士レターの作成時に自動で入ります。"] });
    } catch (e) {
      const t = failureText(e);
      setMessage({ ok: false, text: [`保存失败：${t}`, `Save failed: ${t}`, `保存に失敗しました：${t}`] });
    } finally {
      setCardBusy(false);
    }
  };

  const shownSection = signedIn ? "card" : section;
  const label = gatewayLabel(p.status) ?? tr("自动按 IP 分配", "Auto Geo-IP", "IP で自動割り当て");

  return (
    <Dialog title={tr("账号中心", "Account Center", "アカウントセンター")} onClose={p.onClose} widthClassName="w-[56rem] max-w-full max-h-[90vh]" id="km-account">
      <div className="space-y-3 text-xs">
        <div className="flex items-center gap-2">
          <p className="flex-1 text-[var(--km-text-secondary)]">{tr("账号与律师名片都在这里；任何案卷文件都不会离开本机。", "Your account and counsel card live here; no case file ever leaves this machine.", "アカウントと弁護士カードはここで管理します。案件のファイルがこの端末から出ることはありません。")}</p>
          <button type="button" onClick={p.onClose} aria-label={tr("关闭", "Close", "閉じる")} title={tr("关闭", "Close", "閉じる")}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="flex items-center gap-2 rounded-lg border border-[var(--km-border)] p-3" id="km-account-box">
          {signedIn ? (
            <>
              <span className="flex-1 font-semibold" data-user-text="" id="km-account-email">{p.status?.email ?? ""}</span>
              <button type="button" className={`${secondaryButton} inline-flex items-center gap-1`} disabled={busy} onClick={() => void accountAction(backend.authSyncAccount, ["账号已同步。", "Account synchronised.", "アカウントを同期しました。"])} id="km-account-sync">
                <RefreshCw size={12} className={busy ? "animate-spin" : ""} aria-hidden="true" /> {tr("同步", "Sync", "同期")}
              </button>
              <button type="button" className={secondaryButton} disabled={busy} onClick={() => void accountAction(backend.authLogout, ["已退出当前账号并清除本地会话令牌。", "Signed out and cleared local session token.", "サインアウトし、ローカルのセッショントークンを消去しました。"])} id="km-account-logout">
                {tr("退出", "Sign Out", "サインアウト")}
              </button>
            </>
          ) : (
            <span>{tr("尚未登录。登录后即可使用内置算力，无需自备 API Key。", "Not signed in. Sign in to use the built-in compute without an API key of your own.", "未サインインです。サインインすると自前の API キーなしで内蔵の計算資源を使えます。")}</span>
          )}
        </div>
        {message && (
          <div className={`flex items-start gap-2 rounded-md border px-3 py-2 ${message.ok ? "border-emerald-300 bg-emerald-50 text-emerald-900" : "border-rose-300 bg-rose-50 text-rose-900"}`} id="km-account-message" role={message.ok ? "status" : "alert"}>
            <span className="flex-1 break-all">{show(message)}</span>
            <button type="button" aria-label={tr("关闭", "Close", "閉じる")} onClick={() => setMessage(null)}><X size={12} aria-hidden="true" /></button>
          </div>
        )}
        {!signedIn && (
          <div className="flex gap-1" role="tablist">
            {(["signin", "card"] as const).map((t) => (
              <button key={t} type="button" role="tab" aria-selected={section === t} onClick={() => setSection(t)} data-section={t} className={`rounded-md px-3 py-1 ${section === t ? "bg-[var(--km-accent)] text-white" : "hover:bg-[var(--km-accent-soft)]"}`}>
                {t === "signin" ? tr("登录 / 注册", "Sign In / Sign Up", "サインイン / 登録") : tr("律师名片", "Counsel Card", "弁護士カード")}
              </button>
            ))}
          </div>
        )}
        {shownSection === "signin" ? (
          <form className="space-y-2 rounded-lg border border-[var(--km-border)] p-3" onSubmit={submitSignIn} id="km-signin-form">
            <div className="font-semibold">{tr("邮箱验证码登录 / 注册", "Email OTP Sign In / Sign Up", "メール認証コードでサインイン / 登録")}</div>
            <p className="text-[var(--km-text-secondary)]">{tr("首次登录即自动创建账号。", "Your first sign-in creates the account.", "初回のサインインでアカウントが作成されます。")}</p>
            <label className="flex flex-col gap-1">
              <span>{tr("执业 / 个人邮箱", "Work / Personal Email", "仕事用 / 個人のメール")}</span>
              <input type="email" required className={inputClass} value={email} placeholder="lawyer@example-lawfirm.com" onChange={(e) => setEmail(e.target.value)} id="km-signin-email" />
            </label>
            {codeSent && (
              <label className="flex flex-col gap-1">
                <span>{tr("6 位邮箱验证码", "6-Digit Code", "6 桁のコード")}</span>
                <input ref={codeRef} inputMode="numeric" className={`${inputClass} tracking-widest`} value={code} placeholder={tr("输入邮件中的数字验证码", "Enter 6-digit code", "メールの数字コードを入力")} onChange={(e) => setCode(e.target.value)} id="km-signin-code" />
              </label>
            )}
            <div className="flex gap-2">
              <button type="submit" className={`${primaryButton} inline-flex items-center gap-1`} disabled={busy} id="km-signin-submit">
                {busy && <Loader2 size={12} className="animate-spin" aria-hidden="true" />}
                {codeSent ? tr("验证并登录", "Verify & Sign In", "確認してサインイン") : tr("发送验证码", "Send Code", "コードを送信")}
              </button>
              {codeSent && (
                <button type="button" className={secondaryButton} disabled={busy || left > 0} onClick={() => void sendCode()} id="km-signin-resend">
                  {left > 0 ? `${left}s` : tr("重发", "Resend", "再送信")}
                </button>
              )}
            </div>
          </form>
        ) : (
          <form className="space-y-2 rounded-lg border border-[var(--km-border)] p-3" onSubmit={saveCard} id="km-card-form">
            {CARD_FIELDS.map((f) => (
              <label key={f.key} className="grid grid-cols-[10rem_1fr] items-center gap-2">
                <span>{tr(...f.label)}</span>
                {f.key === "lawyer_title" ? (
                  <select
                    className={inputClass} id="km-card-lawyer_title"
                    value={String(Math.max(0, TITLES.findIndex((t) => t.value === card.lawyer_title)))}
                    onChange={(e) => editCard({ ...card, lawyer_title: TITLES[Number(e.target.value)].value })}
                  >
                    {TITLES.map((t, i) => <option key={t.value} value={String(i)}>{tr(...t.label)}</option>)}
                  </select>
                ) : (
                  <input className={`${inputClass} ${f.mono ? "font-mono" : ""}`} value={card[f.key]} placeholder={tr(...f.placeholder)} onChange={(e) => editCard({ ...card, [f.key]: e.target.value })} id={`km-card-${f.key}`} data-user-text="" />
                )}
              </label>
            ))}
            <div className="flex items-center gap-2">
              <span className="flex-1 text-[var(--km-text-secondary)]">{tr("仅保存在本机 · 对话起草起诉状、答辩状、代理词与律师函时自动带入", "Stored locally only · Auto-filled into drafted pleadings & letters", "この端末にのみ保存 · 訴状・答弁書・弁論要旨・レターの作成時に自動で入ります")}</span>
              <button type="submit" className={primaryButton} disabled={cardBusy} id="km-card-save">{cardBusy ? tr("保存中…", "Saving…", "保存中…") : tr("保存名片", "Save Card", "カードを保存")}</button>
            </div>
          </form>
        )}
        {p.settings?.advanced_mode && (
          <div className="space-y-2 border-t border-[var(--km-border)] pt-3" id="km-gateway">
            <button type="button" className="underline" aria-expanded={gatewayOpen} onClick={() => setGatewayOpen(!gatewayOpen)}>
              {tr(`高级：内置算力与授权网关（当前：${label}）`, `Advanced: Cloud Gateway (${label})`, `上級：内蔵計算資源と認証ゲートウェイ（現在：${label}）`)}
            </button>
            {gatewayOpen && (
              <div className="space-y-2">
                <div className="flex flex-wrap gap-1.5">
                  {GATEWAY_CHIPS.map((c) => (
                    <button key={c.value} type="button" aria-pressed={gateway.trim() === c.value} onClick={() => setGateway(c.value)} className={`rounded-full border px-2 py-0.5 ${gateway.trim() === c.value ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)]" : "border-[var(--km-border-strong)]"}`}>
                      {tr(...c.label)}
                    </button>
                  ))}
                </div>
                <div className="flex gap-2">
                  <input className={`${inputClass} font-mono`} value={gateway} placeholder={`auto / ${GATEWAYS.global}`} onChange={(e) => setGateway(e.target.value)} id="km-gateway-field" />
                  <button type="button" className={`${secondaryButton} shrink-0 whitespace-nowrap`} disabled={busy} onClick={() => void saveGateway()} id="km-gateway-save">{tr("保存设置", "Save", "保存")}</button>
                </div>
              </div>
            )}
          </div>
        )}
      </div>
    </Dialog>
  );
}
