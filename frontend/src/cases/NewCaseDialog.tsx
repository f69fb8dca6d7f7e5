// The new-case dialog: a project folder (whose name fills a blank case name),
// the name, practice area, stage and appellation, case number, group and
// security level. The finished form goes to the root's create; a failure
// stays in the dialog's error box with the form as typed.
import { FolderOpen, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useLanguage } from "../shared/language";
import type { AccountStatus } from "../shared/records";
import { Dialog } from "../shared/ui/Dialog";
import { ErrorBox } from "../shared/ui/ErrorBox";
import { AreaField, CaseNumberField, Field, GroupField, SecurityField, StageField } from "./CaseFormFields";
import { inputClass, primaryButton, secondaryButton } from "../shared/ui/formStyles";
import { nameProblem, submission, withFolder, type CaseForm, type CaseSubmission } from "./caseForm";

export interface NewCaseDialogProps {
  /** The form as it opens (reset by the caller on every opening). */
  initial: CaseForm;
  groups: readonly string[];
  authStatus: AccountStatus | null;
  pickFolder: (title: string) => Promise<string | null>;
  onCreate: (s: CaseSubmission) => Promise<unknown>;
  /** After a successful create. */
  onCreated: () => void;
  onClose: () => void;
  onOpenAccount: () => void;
}


export function NewCaseDialog(p: NewCaseDialogProps) {
  const { tr, lang } = useLanguage();
  const [form, setForm] = useState<CaseForm>(p.initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const nonLit = form.practiceArea === "non_litigation";
  // The name takes the focus first (after the dialog has placed it on its first field).
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => nameRef.current?.focus(), []);

  const chooseFolder = async () => {
    const dir = await p.pickFolder(tr("选择案件项目文件夹（案卷或材料存放目录）", "Select Case Project Folder (evidence / dossier directory)", "案件のプロジェクトフォルダを選択（記録・資料の保存先）"));
    if (dir) setForm((f) => withFolder(f, dir));
  };

  const submit = () => {
    if (busy) return;
    const why = nameProblem(form, lang);
    setProblem(why);
    if (why) return;
    setBusy(true);
    setError(null);
    p.onCreate(submission(form, "new", lang)).then(
      () => {
        setBusy(false);
        p.onCreated();
      },
      (e) => {
        setBusy(false);
        setError(e);
      },
    );
  };

  const placeholder =
    nonLit
      ? tr("例如：某某科技股权收购法律尽职调查", "e.g. Legal due diligence for the equity acquisition of X Tech", "例：某テック社の株式取得に関する法務デューデリジェンス")
      : form.practiceArea === "criminal"
        ? tr("例如：某某某涉嫌合同诈骗案辩护卷宗", "e.g. Defense file: X suspected of contract fraud", "例：某氏の契約詐欺被疑事件 弁護記録")
        : form.practiceArea === "administrative"
          ? tr("例如：某公司诉某市监局行政处罚案", "e.g. X Co. v. City Market Regulator (administrative penalty)", "例：某社対某市市場監督局 行政処分取消事件")
          : tr("例如：张三诉某某公司建设工程施工合同纠纷", "e.g. Zhang San v. X Co. (construction contract dispute)", "例：張三対某社 建設工事請負契約紛争");

  const footer = (
    <>
      <button type="button" className={secondaryButton} onClick={p.onClose} id="km-case-cancel">
        {tr("取消", "Cancel", "キャンセル")}
      </button>
      <button type="button" className={primaryButton} disabled={busy} onClick={submit} id="km-case-submit">
        {busy ? tr("创建中…", "Creating…", "作成中…") : tr("确认创建", "Create Case", "作成する")}
      </button>
    </>
  );

  return (
    <Dialog
      id="km-new-case-dialog"
      title={nonLit ? tr("新建非诉项目卷宗库", "New Non-Litigation Dossier", "非訟プロジェクトの記録を新規作成") : tr("新建案件卷宗库", "New Case Dossier", "案件記録を新規作成")}
      onClose={p.onClose}
      footer={footer}
      widthClassName="w-[640px] max-w-full max-h-[90vh]"
    >
      <Field label={tr("项目文件夹（案卷或材料存放目录，可直接选择）", "Project Folder (evidence / source directory, optional)", "プロジェクトフォルダ（記録・資料の保存先。任意）")}>
        <div className="flex items-center gap-2">
          <button type="button" className={`${secondaryButton} flex shrink-0 items-center gap-1 text-xs`} onClick={() => void chooseFolder()} id="km-case-folder-pick">
            <FolderOpen size={14} aria-hidden="true" />
            {form.sourceDir ? tr("更换文件夹…", "Change…", "フォルダを変更…") : tr("选择项目文件夹…", "Select Folder…", "フォルダを選択…")}
          </button>
          {form.sourceDir ? (
            <>
              <span className="min-w-0 flex-1 truncate font-mono text-xs" id="km-case-folder-path" title={form.sourceDir} data-user-text="">
                {form.sourceDir}
              </span>
              <button
                type="button"
                className="rounded p-1 text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)]"
                onClick={() => setForm((f) => ({ ...f, sourceDir: "" }))}
                aria-label={tr("清除项目文件夹", "Clear folder", "フォルダの選択を解除")}
                title={tr("清除项目文件夹", "Clear folder", "フォルダの選択を解除")}
                id="km-case-folder-clear"
              >
                <X size={14} aria-hidden="true" />
              </button>
            </>
          ) : (
            <span className="text-xs text-[var(--km-text-muted)]">{tr("选定后建案即自动扫描该目录材料", "Auto-scans files in this folder upon creation", "選択すると作成時にこのフォルダの資料を自動スキャンします")}</span>
          )}
        </div>
      </Field>
      <Field label={nonLit ? tr("项目 / 事项名称 *", "Project / Matter Name *", "プロジェクト・案件名 *") : tr("案件名称 *", "Case Name *", "案件名 *")} htmlFor="km-case-name">
        <input
          id="km-case-name"
          ref={nameRef}
          className={inputClass}
          value={form.name}
          placeholder={placeholder}
          aria-invalid={problem ? true : undefined}
          aria-describedby={problem ? "km-case-name-problem" : undefined}
          onChange={(e) => {
            setForm({ ...form, name: e.target.value });
            if (problem && e.target.value.trim()) setProblem(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) submit();
          }}
        />
        {problem && (
          <p className="mt-1 text-xs text-rose-600" id="km-case-name-problem" role="alert">
            {problem}
          </p>
        )}
      </Field>
      <AreaField form={form} kind="new" onChange={setForm} />
      <StageField form={form} kind="new" onChange={setForm} />
      <CaseNumberField form={form} kind="new" onChange={setForm} />
      <GroupField form={form} kind="new" groups={p.groups} onChange={setForm} />
      <SecurityField form={form} kind="new" onChange={setForm}>
        {form.securityLevel === "saas" && !p.authStatus?.logged_in && (
          <p className="mt-1.5 flex items-center gap-2 text-xs text-[var(--km-warn)]" id="km-case-signin">
            {tr("内置算力需要登录账号后使用。", "Built-in compute needs a signed-in account.", "内蔵の計算を使うにはサインインが必要です。")}
            <button type="button" className="underline" onClick={() => (p.onClose(), p.onOpenAccount())}>
              {tr("去登录", "Sign In", "サインイン")}
            </button>
          </p>
        )}
      </SecurityField>
      <ErrorBox prefix={tr("创建失败：", "Create failed: ", "作成に失敗しました：")} error={error} id="km-case-error" />
    </Dialog>
  );
}
