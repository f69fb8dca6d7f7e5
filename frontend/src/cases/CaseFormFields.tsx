// The fields both case dialogs share: the practice-area buttons, the stage
// and appellation buttons, the case number, the group with its chips and the
// security level. Each field renders the form and hands a changed form back.
import type { ReactNode } from "react";
import { useLanguage, type Tr } from "../shared/language";
import {
  caseNumberPlaceholder, clientPartyRoleOptions, practiceAreaProfile, practiceAreaProfiles, trialStageOptions,
} from "../shared/vocab/legal";
import { inputClass } from "../shared/ui/formStyles";
import {
  SECURITY_LEVELS, withArea, withAutoStage, withCaseNumber, withGroupChip, withRole, withStage, type CaseForm,
} from "./caseForm";

export type FormKind = "new" | "edit";

export const fieldLabel = "mb-1 block text-xs font-medium text-[var(--km-text-secondary)]";
const chip = (on: boolean) =>
  `rounded-md border px-2 py-1 text-xs ${on ? "border-[var(--km-accent)] bg-[var(--km-accent-soft)] font-semibold" : "border-[var(--km-border)] hover:bg-[var(--km-accent-soft)]"}`;

/** A security level's text in the new-case or the edit form. */
export function securityLevelText(level: string, kind: FormKind, tr: Tr): string {
  switch (level) {
    case "saas":
      return tr(
        "内置算力（官方免配 Key · 大陆走阿里云 / 海外走 Cloudflare）",
        "Built-in Cloud Compute (Zero-Key · Auto CN Aliyun / Global Cloudflare)",
        "内蔵クラウド計算（キー不要 · 中国本土は Aliyun / 海外は Cloudflare）",
      );
    case "byok":
      return kind === "new"
        ? tr("BYOK 自备 Key（支持 DeepSeek / 阿里云百炼 / OpenAI）", "BYOK Own API Key (DeepSeek / Alibaba Bailian / OpenAI)", "BYOK 自前キー（DeepSeek / Alibaba Bailian / OpenAI 対応）")
        : tr("BYOK 公有云自备 Key", "BYOK Own Cloud API Key", "BYOK 自前のクラウド API キー");
    case "local_only":
      return kind === "new"
        ? tr("LOCAL_ONLY 本地绝密（拦截一切公网请求，默认关闭 MCP）", "LOCAL_ONLY Air-Gapped (blocks all public traffic, MCP off by default)", "LOCAL_ONLY ローカル極秘（公衆網への通信をすべて遮断、MCP は既定で無効）")
        : tr("LOCAL_ONLY 本地绝密（切换后自动关闭外部 MCP）", "LOCAL_ONLY Air-Gapped (Disables external MCP)", "LOCAL_ONLY ローカル極秘（切り替えると外部 MCP を無効化）");
    case "on_premise":
      return kind === "new"
        ? tr("ON_PREMISE 律所内网私有节点（仅放行局域网）", "ON_PREMISE Law Firm Intranet (LAN only)", "ON_PREMISE 事務所内ネットワークの専用ノード（LAN のみ許可）")
        : tr("ON_PREMISE 律所内网私有节点", "ON_PREMISE Law Firm Intranet", "ON_PREMISE 事務所内ネットワークの専用ノード");
    default:
      return level;
  }
}

export function Field({ label, children, htmlFor }: { label: ReactNode; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="mb-4">
      <label className={fieldLabel} htmlFor={htmlFor}>
        {label}
      </label>
      {children}
    </div>
  );
}

/** The five areas as buttons, the chosen one's description below. */
export function AreaField({ form, kind, onChange }: { form: CaseForm; kind: FormKind; onChange: (f: CaseForm) => void }) {
  const { tr, lang } = useLanguage();
  const label =
    kind === "new"
      ? tr("业务类型（默认通用，入库后后台亦可自动识别）", "Practice Area (auto-detected after ingestion if left as General)", "業務分野（既定は汎用。取り込み後に自動判別も可能）")
      : tr("业务领域（切换后自动适配概览要素、关系图谱与 AI 查证视角）", "Practice Area (adapts overview metrics, relation graph & AI prompts)", "業務分野（切り替えると概要・関係図・AI の観点を自動調整）");
  return (
    <Field label={label}>
      <div className="grid grid-cols-5 gap-1.5" role="group" aria-label={label}>
        {practiceAreaProfiles(lang).map((a) => (
          <button
            key={a.id}
            type="button"
            id={`km-case-area-${a.id}`}
            aria-pressed={form.practiceArea === a.id}
            className={`${chip(form.practiceArea === a.id)} truncate`}
            onClick={() => onChange(withArea(form, a.id, kind === "new", lang))}
          >
            {a.label}
          </button>
        ))}
      </div>
      <p className="mt-1.5 text-xs text-[var(--km-text-secondary)]">{practiceAreaProfile(form.practiceArea, lang).description}</p>
      {kind === "new" && form.practiceArea === "criminal" && (
        <p className="mt-2 rounded-md border border-amber-300 bg-amber-50 px-2.5 py-1.5 text-xs text-amber-900 dark:border-amber-700 dark:bg-amber-950/40 dark:text-amber-100" id="km-case-criminal-notice">
          <span className="font-semibold">{tr("刑事案件涉密提醒：", "Confidential criminal case: ", "刑事案件の秘密保持に関する注意：")}</span>
          {tr(
            "建议优先使用本机离线模型或局域网本地部署模型，并在入库后使用左侧「脱敏」功能进行可逆脱敏保护。",
            "prefer a local offline model or a model deployed on the firm's LAN, and protect the file with reversible redaction (Mask, on the left) after import.",
            "ローカルのオフラインモデルまたは LAN 内のモデルを優先し、取り込み後は左側の「匿名化」で可逆的に保護してください。",
          )}
        </p>
      )}
    </Field>
  );
}

/** The stage buttons with the automatic-detection badge or link, then the appellations. */
export function StageField({ form, kind, onChange }: { form: CaseForm; kind: FormKind; onChange: (f: CaseForm) => void }) {
  const { tr, lang } = useLanguage();
  const stages = trialStageOptions(form.practiceArea, lang);
  if (stages.length === 0) return null;
  const roles = clientPartyRoleOptions(form.practiceArea, form.trialStage, lang);
  const auto = form.stageSource === "auto";
  return (
    <>
      <div className="mb-4">
        <div className="mb-1 flex items-center gap-2">
          <span className={`${fieldLabel} mb-0`}>
            {kind === "new"
              ? tr("审级 / 程序阶段（未选择默认一审，后续办案可随时切换）", "Trial Instance / Stage (defaults to 1st Instance; changeable anytime)", "審級・手続段階（未選択なら第一審。後からいつでも変更可）")
              : tr("审级 / 程序阶段", "Trial Instance / Stage", "審級・手続段階")}
          </span>
          {auto ? (
            <span className="rounded bg-[var(--km-ok-bg)] px-1.5 py-0.5 text-[10px] text-[var(--km-ok)]" id="km-case-stage-auto">
              {kind === "new"
                ? tr("默认一审 · 随传票/诉状自动识别", "Default 1st · Auto-detect", "既定は第一審 · 呼出状・訴状から自動判別")
                : tr("随传票/诉状自动识别", "Auto-detected", "呼出状・訴状から自動判別")}
            </span>
          ) : (
            <button type="button" className="text-[10px] text-[var(--km-text-secondary)] underline" id="km-case-stage-reset" onClick={() => onChange(withAutoStage(form, kind === "new", lang))}>
              {kind === "new" ? tr("恢复默认自动识别", "Auto-detect", "自動判別に戻す") : tr("切换为随卷自动识别", "Switch to Auto-detect", "記録からの自動判別に切り替え")}
            </button>
          )}
        </div>
        <div className="flex flex-wrap gap-1.5">
          {stages.map((s) => (
            <button key={s.id} type="button" id={`km-case-stage-${s.id}`} aria-pressed={form.trialStage === s.id} className={chip(form.trialStage === s.id)} onClick={() => onChange(withStage(form, s.id, lang))}>
              {s.label}
            </button>
          ))}
        </div>
      </div>
      {roles.length > 0 && (
        <div className="mb-4">
          <span className={fieldLabel}>
            {kind === "new"
              ? tr("我方当事人称谓（对应当前审级，自动联动 02/03 归档与起草视角）", "Our Party Appellation (matches selected stage & links folders 02/03)", "当方当事者の呼称（審級に対応し、02/03 の整理と起案の視点に連動）")
              : tr("我方当事人称谓（自动联动 02/03 归档与起草视角）", "Our Party Appellation (links folders 02/03 & drafting)", "当方当事者の呼称（02/03 の整理と起案に連動）")}
          </span>
          <div className="flex flex-wrap gap-1.5">
            {roles.map((r) => (
              <button key={r.id} type="button" id={`km-case-role-${r.id}`} aria-pressed={form.role === r.id} className={chip(form.role === r.id)} onClick={() => onChange(withRole(form, r.id, lang))}>
                {r.label}
              </button>
            ))}
          </div>
        </div>
      )}
    </>
  );
}

/** The case number, labelled and hinted by the area and stage; the new-case form reads the stage from it. */
export function CaseNumberField({ form, kind, onChange }: { form: CaseForm; kind: FormKind; onChange: (f: CaseForm) => void }) {
  const { lang } = useLanguage();
  return (
    <Field label={practiceAreaProfile(form.practiceArea, lang).caseNumberLabel} htmlFor="km-case-number">
      <input
        id="km-case-number"
        className={`${inputClass} font-mono`}
        value={form.caseNumber}
        placeholder={caseNumberPlaceholder(form.practiceArea, form.trialStage, lang)}
        onChange={(e) => onChange(withCaseNumber(form, e.target.value, kind === "new", lang))}
      />
    </Field>
  );
}

/** The group as free text, with a chip per known group (the current one's chip clears it). */
export function GroupField({ form, kind, groups, onChange }: { form: CaseForm; kind: FormKind; groups: readonly string[]; onChange: (f: CaseForm) => void }) {
  const { tr } = useLanguage();
  return (
    <Field
      htmlFor="km-case-group"
      label={
        kind === "new"
          ? tr("案件分组（可选，可直接输入新组名或点选已有分组）", "Case Group (optional — type a new group or click an existing one)", "案件グループ（任意。新しい名前を入力するか既存のグループを選択）")
          : tr("案件分组（留空表示未分组）", "Case Group (leave blank for Ungrouped)", "案件グループ（空欄なら未分類）")
      }
    >
      <input
        id="km-case-group"
        className={inputClass}
        value={form.groupName}
        placeholder={
          kind === "new"
            ? tr("例如：涉日业务组 / 常年顾问A / 2026知识产权…", "e.g. Japan Desk / Retainer A / 2026 IP…", "例：日本案件チーム / 顧問先A / 2026知財…")
            : tr("输入分组名称或点击下方已有分组…", "Type group name or click existing group…", "グループ名を入力するか下の既存グループを選択…")
        }
        onChange={(e) => onChange({ ...form, groupName: e.target.value })}
      />
      {groups.length > 0 && (
        <div className="mt-1.5 flex flex-wrap gap-1.5">
          {groups.map((g) => (
            <button key={g} type="button" data-group-chip={g} aria-pressed={form.groupName.trim() === g} className={chip(form.groupName.trim() === g)} onClick={() => onChange(withGroupChip(form, g))}>
              <span data-user-text="">{g}</span>
            </button>
          ))}
        </div>
      )}
    </Field>
  );
}

export function SecurityField({ form, kind, onChange, children }: { form: CaseForm; kind: FormKind; onChange: (f: CaseForm) => void; children?: ReactNode }) {
  const { tr } = useLanguage();
  return (
    <Field label={tr("算力与保密级别", "Compute & Security Level", "計算と機密レベル")} htmlFor="km-case-level">
      <select id="km-case-level" className={inputClass} value={form.securityLevel} onChange={(e) => onChange({ ...form, securityLevel: e.target.value })}>
        {SECURITY_LEVELS.map((l) => (
          <option key={l} value={l}>
            {securityLevelText(l, kind, tr)}
          </option>
        ))}
      </select>
      {children}
    </Field>
  );
}
