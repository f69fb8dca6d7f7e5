// The overview's lower half: four stat cards, then the ledgers behind a row
// of tabs: the entity directory (role switching, locks, held documents, a
// case-wide correction of a misread name), funds, places, seals and the
// document schedule. Its outcomes go to the overview's notice bar.
import { useMemo, useState, type ReactNode } from "react";
import { Banknote, Check, FileText, Files, ListChecks, Lock, MapPin, Pencil, Stamp, Users, X } from "lucide-react";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend } from "../shared/client";
import { useLanguage, type Tr } from "../shared/language";
import type { CaseOverview, CasePerson } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { docTypeLabel } from "../shared/vocab/evidence";
import { appellateRoleLabel, partyRoleLabel, PARTY_ROLES, type PracticeArea } from "../shared/vocab/legal";
import { say } from "../shared/vocab/text";
import { chipClass, dotClass } from "../shared/ui/chips";
import {
  counterclaimSuffix, DIRECTORY_PAGE, DIRECTORY_SEARCH_FROM, filterPersons, heldPreview, isHeld, manuallyScoped, money, placeCategory, renameTarget,
  shortTitle, shownPlaces,
} from "./logic";
import { firmOf, type CaseProfile } from "./profile";

export type LedgerTab = "all" | "persons" | "finance" | "locations" | "stamps" | "documents";

export interface LedgersPanelProps {
  caseId: string;
  tr: Tr;
  area: PracticeArea;
  overview: CaseOverview;
  profile: CaseProfile | null;
  profileLoading: boolean;
  preview: (docId: string | null | undefined, page?: number | null, quote?: string | null) => void;
  notice: (text: string) => void;
  onReload: () => Promise<void> | void;
  onCaseMutated: () => Promise<void> | void;
  onRole: (p: CasePerson, role: string) => void;
  onUnlock: (p: CasePerson) => void;
}

// The tab survives a case switch: it lives outside the panel, which is remounted per case.
let lastTab: LedgerTab = "all";

const th = "px-2 py-1.5 text-left text-[11px] font-semibold text-[var(--km-text-secondary)]";
const td = "px-2 py-1.5 align-top";
const btn = "inline-flex items-center gap-1 rounded-md border border-[var(--km-border)] px-2 py-0.5 text-[11px] hover:bg-[var(--km-accent-soft)] disabled:opacity-50";

export function LedgersPanel(p: LedgersPanelProps) {
  const { lang } = useLanguage();
  const { tr, overview: o } = p;
  const [tab, setTabState] = useState<LedgerTab>(lastTab);
  const setTab = (t: LedgerTab) => {
    lastTab = t;
    setTabState(t);
  };
  const [filter, setFilter] = useState("");
  const [pageSize, setPageSize] = useState(DIRECTORY_PAGE);
  const [rename, setRename] = useState<{ id: string; old: string; value: string; saving: boolean } | null>(null);
  const [scopeBusy, setScopeBusy] = useState(false);
  const [scopedOpen, setScopedOpen] = useState(false);

  const places = useMemo(() => shownPlaces(p.profile?.profile.locations ?? [], p.area), [p.profile, p.area]);
  const matching = useMemo(() => filterPersons(o.persons, filter), [o.persons, filter]);
  const held = o.documents.filter(isHeld);
  const scoped = manuallyScoped(o.documents);
  const s = o.case_summary;
  const agentFirms = p.profile?.profile.agent_firms ?? {};

  const setScope = (docIds: string[], status: "approved" | "excluded" | "auto") => {
    if (docIds.length === 0 || scopeBusy) return;
    setScopeBusy(true);
    backend
      .setDocumentEntityScope(p.caseId, docIds, status)
      .then(
        async () => {
          const what =
            status === "approved"
              ? tr("已纳入本案关联主体", "Included in case entities", "本件の関係者に含めました")
              : status === "excluded"
                ? tr("已设为不纳入本案主体（仅作参考材料）", "Excluded from case entities", "本件の関係者から除外しました（参考資料のみ）")
                : tr("已恢复自动阈值判定", "Restored automatic threshold", "自動しきい値判定に戻しました");
          p.notice(`${what}（${docIds.length} 份文件），涉案主体名录已即时刷新。`);
          // The scope is saved: a refresh that fails afterwards shows its own
          // error where it loads and must not escape as an unhandled failure.
          try {
            await p.onReload();
            await p.onCaseMutated();
          } catch {
            /* see above */
          }
          bus.emit(EVENT_DATA_MUTATED, { caseId: p.caseId });
        },
        (e) => p.notice(`更新文件主体准入范围失败：${failureText(e)}`),
      )
      .finally(() => setScopeBusy(false));
  };

  const confirmRename = () => {
    if (!rename || rename.saving) return;
    const next = renameTarget(rename.old, rename.value);
    if (next === null) return setRename(null);
    setRename({ ...rename, saving: true });
    backend.correctCaseTerm({ case_id: p.caseId, wrong_text: rename.old, correct_text: next }).then(
      (r) => {
        const n = (k: string) => (typeof r[k] === "number" ? r[k] : 0);
        const t = (k: string, d: string) => (typeof r[k] === "string" ? r[k] : d);
        p.notice(
          `全案订正完成：「${t("wrong_text", rename.old)}」→「${t("correct_text", next)}」（已同步修订正文切片 ${n("blocks_updated")} 处、主体 ${n("persons_updated")} 条、时间线 ${n("events_updated")} 条、印章 ${n("stamps_updated")} 处，全文索引已实时更新）。`,
        );
        setRename(null);
        bus.emit(EVENT_DATA_MUTATED, { caseId: p.caseId });
      },
      (e) => {
        p.notice(`全案订正失败：${failureText(e)}`);
        setRename((r) => (r ? { ...r, saving: false } : r));
      },
    );
  };

  const tabs: [LedgerTab, string][] = [
    ["all", tr("全部分类", "All", "すべて")],
    ["persons", tr(`主体 (${o.persons.length})`, `Parties (${o.persons.length})`, `関係者 (${o.persons.length})`)],
    ["finance", tr(`资金 (${o.transactions.length})`, `Funds (${o.transactions.length})`, `資金 (${o.transactions.length})`)],
    ["locations", tr(`地点 (${places.length})`, `Places (${places.length})`, `地点 (${places.length})`)],
    ["stamps", tr(`印章 (${o.stamps.length})`, `Seals (${o.stamps.length})`, `印章 (${o.stamps.length})`)],
    ["documents", tr(`文书 (${o.documents.length})`, `Docs (${o.documents.length})`, `文書 (${o.documents.length})`)],
  ];
  const show = (t: LedgerTab) => tab === "all" || tab === t;
  const pageLink = (docId: string | null, page: number | null, label: ReactNode, quote?: string) =>
    docId ? (
      <button type="button" className="text-indigo-700 hover:underline dark:text-indigo-300" onClick={() => p.preview(docId, page ?? 1, quote)}>
        {label}
      </button>
    ) : (
      "—"
    );

  return (
    <>
      <section className="grid grid-cols-2 gap-3 lg:grid-cols-4" id="km-stat-cards">
        <Stat icon={Files} title={tr("卷宗文书规模", "Dossier Volume", "記録の規模")} value={tr(`${s.doc_count} 份 · ${s.page_count} 页`, `${s.doc_count} docs · ${s.page_count} pages`, `${s.doc_count} 件 · ${s.page_count} 頁`)}
          foot={tr(`本地原图 + ${s.block_count.toLocaleString()} 块结构化切片`, `Local scans + ${s.block_count.toLocaleString()} structured blocks`, `ローカル原本 + ${s.block_count.toLocaleString()} 個の構造化ブロック`)} />
        <Stat icon={Banknote} title={tr("识别资金流水", "Parsed Funds Flow", "抽出した資金の流れ")} value={money(o.total_finance_cents)}
          foot={tr(`共 ${o.transactions.length} 笔定点数入账记录`, `${o.transactions.length} exact fixed-point transactions`, `固定小数点の取引記録 ${o.transactions.length} 件`)} />
        <Stat icon={Users} title={tr("要素维度覆盖", "Extracted Entities", "抽出した要素")} value={tr(`${o.persons.length} 主体 · ${places.length} 地点`, `${o.persons.length} parties · ${places.length} places`, `${o.persons.length} 関係者 · ${places.length} 地点`)}
          foot={tr(`印章 ${o.stamps.length} 枚 · 时间线事件 ${s.event_count} 条`, `Seals ${o.stamps.length} · Timeline events ${s.event_count}`, `印章 ${o.stamps.length} 個 · タイムライン ${s.event_count} 件`)} />
        <Stat icon={ListChecks} warn={s.pending_count > 0} title={tr("未核对事项", "Pending Verification", "未確認事項")}
          value={s.low_confidence_pending_count > 0 ? (
            <span className="text-amber-700 dark:text-amber-300">{s.low_confidence_pending_count} {tr("项低置信待核", "low-conf pending", "件の低信頼度が要確認")}</span>
          ) : s.pending_count > 0 ? (
            <span className="inline-flex items-center gap-1.5"><span className={dotClass("amber")} />{tr("低置信项已处理完毕", "Low-confidence items cleared", "低信頼度の項目は処理済み")}</span>
          ) : (
            <span>0 {tr("项待核", "pending", "件要確認")}</span>
          )}
          foot={tr("建议开庭或举证前核对原图，暂不核对不影响初步事实梳理", "Verify before court filing; does not block initial case review", "期日や立証の前に原本で確認してください。未確認でも初期の事実整理は妨げません")} />
      </section>

      <section className="rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] p-5" id="km-ledgers">
        <h3 className="text-sm font-semibold">{tr("卷宗分类台账", "Structured Case Ledgers", "記録の分類台帳")}</h3>
        <p className="mt-0.5 text-xs text-[var(--km-text-secondary)]">{tr("按涉案主体、资金流水、涉案地点、印章及文书归类沉淀，支持一键跳转原卷核验", "Organized by parties, transactions, locations, seals & documents with 1-click source jump", "関係者・資金の流れ・地点・印章・文書ごとに整理し、ワンクリックで原本を確認できます")}</p>
        <div className="mt-3 flex flex-wrap gap-1" role="tablist">
          {tabs.map(([id, label]) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} data-tab={id} className={`rounded-full border px-3 py-0.5 text-xs ${tab === id ? "border-[var(--km-accent)] bg-[var(--km-accent)] text-[var(--km-accent-fg)]" : "border-[var(--km-border)]"}`} onClick={() => setTab(id)}>
              {label}
            </button>
          ))}
        </div>

        {show("persons") && (
          <Section icon={Users} title={tr("涉案主体名录", "Party & Entity Directory", "関係者名簿")} count={o.persons.length} id="km-directory">
            <div className="flex flex-wrap items-center gap-2">
              {o.persons.length > DIRECTORY_SEARCH_FROM && (
                <input className="w-64 rounded border border-[var(--km-border)] bg-transparent px-2 py-1 text-xs" value={filter} id="km-directory-filter"
                  placeholder={tr("搜索主体 / 信用代码 / 出处…", "Filter entity / ID / source…", "関係者・法人番号・出典を検索…")}
                  onChange={(e) => { setFilter(e.target.value); setPageSize(DIRECTORY_PAGE); }} />
              )}
              <span className="text-[11px] text-[var(--km-text-muted)]">{tr("可切换角色（自动锁定）或点击铅笔全案订正错字", "Switch role (auto-locks) or click pencil to fix OCR typos case-wide", "役割の切替（自動で固定）や鉛筆で誤字を案件全体で訂正できます")}</span>
            </div>
            {held.length > 0 && (
              <div className="mt-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-100" id="km-held-docs">
                <div>
                  <b>{tr(`检出 ${held.length} 份超阈值或法规/审查指南文件（单文件新增主体 > 10 个）：`, `${held.length} high-density or statutory/guideline file(s) (>10 new entities) held for review: `, `閾値超過または法令・審査基準のファイルを ${held.length} 件検出（1 ファイルで新規関係者 > 10）：`)}</b>
                  {tr("为防止法规示例与大汇编中的无关第三方冲刷涉案主体及脱敏名单，系统已暂缓导入，请人工确认是否纳入本案关联主体。", "Paused automatically so unrelated statutory examples or third parties do not pollute case parties and redaction rules.", "法令の例示や大部の資料集の無関係な第三者が関係者と匿名化リストを乱さないよう取込を保留しました。本件の関係者に含めるか確認してください。")}
                  {held.length >= 2 && (
                    <button type="button" className={`${btn} ml-2`} disabled={scopeBusy} onClick={() => setScope(held.map((d) => d.doc_id), "excluded")}>
                      {tr("全部不纳入（忽略）", "Exclude All", "すべて除外（無視）")}
                    </button>
                  )}
                </div>
                <ul className="mt-1.5 flex flex-col gap-1">
                  {held.map((d) => {
                    const h = heldPreview(d);
                    return (
                      <li key={d.doc_id} className="flex flex-wrap items-center gap-2" data-held={d.doc_id}>
                        <button type="button" className="font-medium hover:underline" onClick={() => p.preview(d.doc_id, 1)} data-user-text="">{d.doc_title}</button>
                        <span>{tr(`暂缓 ${h.count} 个主体`, `${h.count} entities held`, `関係者 ${h.count} 件を保留`)}</span>
                        <span>
                          {tr("示例：", "Preview: ", "例：")}
                          <span data-user-text="">{h.names.join("、")}</span>
                          {h.more > 0 && ` ${tr(`等 ${h.count} 个`, `+${h.more} more`, `ほか ${h.more} 件`)}`}
                        </span>
                        <button type="button" className={btn} disabled={scopeBusy} onClick={() => setScope([d.doc_id], "approved")}>{tr("纳入本案主体", "Include Entities", "関係者に含める")}</button>
                        <button type="button" className={btn} disabled={scopeBusy} onClick={() => setScope([d.doc_id], "excluded")}>{tr("不纳入（仅参考）", "Exclude (Reference)", "含めない（参考のみ）")}</button>
                      </li>
                    );
                  })}
                </ul>
              </div>
            )}
            {scoped.list.length > 0 && (
              <div className="mt-2 rounded-md border border-[var(--km-border)] p-2 text-xs" id="km-scoped-docs">
                <div className="flex items-center gap-2">
                  <span>{tr(`已人工确认 ${scoped.list.length} 份文件的主体纳入范围（纳入 ${scoped.approved} 份 · 不纳入 ${scoped.excluded} 份）`, `Entity scope set manually for ${scoped.list.length} file(s)`, `${scoped.list.length} 件のファイルの関係者範囲を手動で確定（含める ${scoped.approved} 件 · 含めない ${scoped.excluded} 件）`)}</span>
                  <button type="button" className={btn} onClick={() => setScopedOpen((v) => !v)}>{scopedOpen ? tr("收起", "Hide", "閉じる") : tr("管理 / 修改", "Manage", "管理・変更")}</button>
                </div>
                {scopedOpen && (
                  <ul className="mt-1.5 flex flex-col gap-1">
                    {scoped.list.map((d) => {
                      const approved = d.entity_scope_status === "approved";
                      return (
                        <li key={d.doc_id} className="flex flex-wrap items-center gap-2">
                          <button type="button" className="hover:underline" onClick={() => p.preview(d.doc_id, 1)} data-user-text="">{d.doc_title}</button>
                          <span className={chipClass(approved ? "emerald" : "slate")}>{approved ? tr("已纳入本案主体", "Included", "含めています") : tr("不纳入（已忽略）", "Excluded", "含めていません（無視）")}</span>
                          <button type="button" className={btn} disabled={scopeBusy} onClick={() => setScope([d.doc_id], approved ? "excluded" : "approved")}>{approved ? tr("改为不纳入", "Switch to Exclude", "除外に変更") : tr("改为纳入", "Switch to Include", "含めるに変更")}</button>
                          <button type="button" className={btn} disabled={scopeBusy} onClick={() => setScope([d.doc_id], "auto")}>{tr("重置自动", "Reset Auto", "自動に戻す")}</button>
                        </li>
                      );
                    })}
                  </ul>
                )}
              </div>
            )}
            {o.persons.length === 0 ? (
              <Empty>{tr("暂无提取到的主体信息", "No parties extracted yet", "抽出された関係者はまだありません")}</Empty>
            ) : matching.length === 0 ? (
              <Empty>{tr("未找到匹配该搜索词的主体", "No matching entities found", "該当する関係者が見つかりません")}</Empty>
            ) : (
              <div className="mt-2 grid gap-2 sm:grid-cols-2 xl:grid-cols-3" id="km-directory-cards">
                {matching.slice(0, pageSize).map((person) => {
                  const role = person.person_role || "other";
                  const rl = partyRoleLabel(p.area, role, lang);
                  const appellate = appellateRoleLabel(person.appellate_role, p.area, lang);
                  const firm = role === "agent" ? firmOf(agentFirms, person.name) : null;
                  const renaming = rename?.id === person.id ? rename : null;
                  return (
                    <div key={person.id} className="rounded-lg border border-[var(--km-border)] p-2.5 text-xs" data-directory-person={person.id}>
                      <div className="flex items-center gap-1">
                        <span className="min-w-0 flex-1 truncate font-medium">
                          <span data-user-text="">{person.name}</span>
                          {counterclaimSuffix(person.counterclaim_role, tr)}
                          {appellate && <span className="ml-1 rounded bg-violet-100 px-1 text-[10px] text-violet-800 dark:bg-violet-950 dark:text-violet-200">{appellate}</span>}
                        </span>
                        <button type="button" className="rounded p-0.5 hover:bg-[var(--km-accent-soft)]" onClick={() => setRename({ id: person.id, old: person.name, value: person.name, saving: false })} aria-label={tr("全案一键订正错字", "Fix typo across entire case", "案件全体で誤字を一括訂正")} title={tr("全案一键订正错字", "Fix typo across entire case", "案件全体で誤字を一括訂正")}>
                          <Pencil size={12} aria-hidden="true" />
                        </button>
                        {person.role_locked && (
                          <button type="button" className="rounded p-0.5 hover:bg-[var(--km-accent-soft)]" onClick={() => p.onUnlock(person)} aria-label={tr("已人工锁定（点击解锁）", "Locked (click to unlock)", "手動で固定済み（クリックで解除）")} title={tr("已人工锁定（点击解锁）", "Locked (click to unlock)", "手動で固定済み（クリックで解除）")}>
                            <Lock size={12} aria-hidden="true" />
                          </button>
                        )}
                        <select className={`rounded border px-1 py-0.5 text-[11px] ${rl.cls}`} value={(PARTY_ROLES as readonly string[]).includes(role) ? role : "other"} onChange={(e) => p.onRole(person, e.target.value)} aria-label={tr("角色", "Role", "役割")}>
                          {PARTY_ROLES.map((r) => <option key={r} value={r}>{partyRoleLabel(p.area, r, lang).label}</option>)}
                          <option value="excluded">{tr("屏蔽误提词条（永久忽略）", "Exclude False Positive", "誤抽出を除外（永久に無視）")}</option>
                        </select>
                      </div>
                      {renaming && (
                        <form className="mt-1.5 flex items-center gap-1" onSubmit={(e) => { e.preventDefault(); confirmRename(); }}>
                          <input autoFocus className="min-w-0 flex-1 rounded border border-[var(--km-border)] bg-transparent px-1.5 py-0.5" value={renaming.value} onChange={(e) => setRename({ ...renaming, value: e.target.value })} aria-label={tr("新名称", "New name", "新しい名称")} />
                          <button type="submit" className={btn} disabled={renaming.saving || renameTarget(renaming.old, renaming.value) === null} aria-label={tr("确认订正", "Confirm", "訂正を確定")} title={tr("确认订正", "Confirm", "訂正を確定")}><Check size={12} aria-hidden="true" /></button>
                          <button type="button" className={btn} onClick={() => setRename(null)} aria-label={tr("取消", "Cancel", "キャンセル")} title={tr("取消", "Cancel", "キャンセル")}><X size={12} aria-hidden="true" /></button>
                        </form>
                      )}
                      {firm && <div className="mt-1 text-[var(--km-text-secondary)]" data-user-text="">{firm}</div>}
                      {person.id_card_or_code && <div className="mt-1 font-mono text-[10px]" data-user-text="">{person.id_card_or_code}</div>}
                      {person.contact_info && <div className="mt-0.5 text-[var(--km-text-secondary)]" data-user-text="">{person.contact_info}</div>}
                      <div className="mt-1 text-[var(--km-text-muted)]">
                        {tr("首见：", "Source: ", "初出：")}
                        {person.first_seen_doc_id ? (
                          <button type="button" className="hover:underline" onClick={() => p.preview(person.first_seen_doc_id, 1, person.name)}>
                            {person.first_seen_doc_title ? <span data-user-text="">{person.first_seen_doc_title}</span> : tr("查看文书", "View Doc", "文書を見る")}
                          </button>
                        ) : "—"}
                      </div>
                    </div>
                  );
                })}
              </div>
            )}
            {matching.length > pageSize && (
              <div className="mt-2 flex items-center gap-2 text-xs" id="km-directory-paging">
                <span>{tr(`当前展示前 ${pageSize} / ${matching.length} 个主体`, `Showing ${pageSize} of ${matching.length} entities`, `${matching.length} 件中 ${pageSize} 件を表示`)}</span>
                <button type="button" className={btn} onClick={() => setPageSize((n) => n + DIRECTORY_PAGE)}>{tr("加载更多 (+120)", "Load More (+120)", "さらに表示 (+120)")}</button>
                <button type="button" className={btn} onClick={() => setPageSize(matching.length)}>{tr("展开全部", "Show All", "すべて表示")}</button>
              </div>
            )}
          </Section>
        )}

        {show("finance") && (
          <Section icon={Banknote} title={tr("资金流水与银行回单台账", "Funds Flow & Bank Slips Ledger", "資金の流れと銀行控えの台帳")} count={o.transactions.length} id="km-funds"
            right={<span className="text-xs">{tr("合计", "Total", "合計")} <b className="font-mono">{money(o.total_finance_cents)}</b></span>}>
            {o.transactions.length === 0 ? (
              <Empty>{tr("暂无提取到的资金流水记录", "No financial transactions extracted yet", "抽出された取引記録はまだありません")}</Empty>
            ) : (
              <Table head={[tr("日期", "Date", "日付"), tr("付款人", "Payer", "支払人"), tr("收款人", "Payee", "受取人"), tr("金额", "Amount", "金額"), tr("摘要 / 凭证号", "Memo / Ref", "摘要・伝票番号"), tr("出处", "Source", "出典")]}>
                {o.transactions.map((t) => (
                  <tr key={t.transaction_id} className="border-t border-[var(--km-border)]">
                    <td className={`${td} font-mono`}>{t.trans_date || "—"}</td>
                    <td className={td}><span data-user-text="">{t.payer_name || "—"}</span>{t.payer_account && <div className="font-mono text-[10px] text-[var(--km-text-muted)]" data-user-text="">{t.payer_account}</div>}</td>
                    <td className={td}><span data-user-text="">{t.payee_name || "—"}</span>{t.payee_account && <div className="font-mono text-[10px] text-[var(--km-text-muted)]" data-user-text="">{t.payee_account}</div>}</td>
                    <td className={`${td} text-right font-mono`}>{money(t.amount_cents)}</td>
                    <td className={td}><div className="max-w-[220px] truncate" title={t.summary || t.trans_ref || ""} data-user-text="">{t.summary || t.trans_ref || "—"}</div></td>
                    <td className={td}>{pageLink(t.doc_id, t.seq_page_num, `P${t.seq_page_num ?? 1}`)}</td>
                  </tr>
                ))}
              </Table>
            )}
          </Section>
        )}

        {show("locations") && (
          <Section icon={MapPin} title={tr("涉案地点与管辖地址", "Jurisdiction & Locations", "関係地点と管轄住所")} count={places.length} id="km-places">
            {places.length === 0 ? (
              <Empty>{p.profileLoading ? tr("正在抽取涉案地点…", "Extracting locations…", "関係地点を抽出しています…") : tr("暂未提取到明确的地点或住所信息", "No locations extracted yet", "明確な地点・住所はまだ抽出されていません")}</Empty>
            ) : (
              <Table head={[tr("分类", "Category", "分類"), tr("地点 / 地址", "Location / Address", "地点・住所"), tr("关联主体或事实", "Context", "関連する関係者・事実"), tr("出处", "Source", "出典")]}>
                {places.map((pl, i) => {
                  const c = placeCategory(pl.category);
                  return (
                    <tr key={i} className="border-t border-[var(--km-border)]">
                      <td className={td}><span className={chipClass(c.chip)}>{say(c.label, lang)}</span></td>
                      <td className={td} data-user-text="">{pl.location}</td>
                      <td className={td}><div className="max-w-[260px] truncate" title={pl.context} data-user-text="">{pl.context || "—"}</div></td>
                      <td className={td}>{pageLink(pl.doc_id, pl.seq_page_num, `${shortTitle(pl.doc_title, 8)}P${pl.seq_page_num ?? 1}`, pl.location)}</td>
                    </tr>
                  );
                })}
              </Table>
            )}
          </Section>
        )}

        {show("stamps") && (
          <Section icon={Stamp} title={tr("印章与压字穿透表", "Seals & Overlapping Text", "印章と重なり文字の一覧")} count={o.stamps.length} id="km-seals">
            {o.stamps.length === 0 ? (
              <Empty>{tr("暂无提取到的印章记录", "No seal impressions extracted yet", "抽出された印影はまだありません")}</Empty>
            ) : (
              <Table head={[tr("印章主体", "Entity", "印章の主体"), tr("类型 / 颜色", "Type / Color", "種類・色"), tr("标记", "Flags", "標識"), tr("压盖文字", "Overlapped Text", "重なった文字"), tr("定位", "Source", "出典")]}>
                {o.stamps.map((st) => (
                  <tr key={st.stamp_id} className="border-t border-[var(--km-border)]">
                    <td className={td} data-user-text="">{st.entity_name}</td>
                    <td className={td} data-user-text="">{[st.stamp_type, st.color].filter((x) => x).join(" · ") || "—"}</td>
                    <td className={td}>
                      <span className="flex flex-wrap gap-1">
                        {st.is_cross_page && <span className={chipClass("violet")}>{tr("骑缝章", "Cross-Page Seal", "割印")}</span>}
                        {st.overlapping_text && <span className={chipClass("rose")}>{tr("压字", "Overlap", "文字重なり")}</span>}
                      </span>
                    </td>
                    <td className={td}><div className="max-w-[260px] truncate" title={st.overlapping_text ?? ""} data-user-text="">{st.overlapping_text || "—"}</div></td>
                    <td className={td}>{pageLink(st.doc_id, st.seq_page_num, `${shortTitle(st.doc_title, 10)}P${st.seq_page_num ?? 1}`)}</td>
                  </tr>
                ))}
              </Table>
            )}
          </Section>
        )}

        {show("documents") && (
          <Section icon={FileText} title={tr("卷宗文书清单", "Dossier Document Schedule", "記録文書一覧")} count={o.documents.length} id="km-doc-schedule">
            <Table head={[tr("文书名称", "Document Title", "文書名"), tr("类别", "Category", "種類"), tr("页数", "Pages", "頁数"), tr("未核对项", "Pending", "未確認"), tr("操作", "Action", "操作")]}>
              {o.documents.map((d) => (
                <tr key={d.doc_id} className="border-t border-[var(--km-border)]">
                  <td className={td} data-user-text="">{d.doc_title}</td>
                  <td className={td}>{docTypeLabel(d.doc_type, lang)}</td>
                  <td className={`${td} font-mono`}>{d.page_count}</td>
                  <td className={td}>
                    {d.low_confidence_pending_count > 0 ? <span className={chipClass("amber")}>{d.low_confidence_pending_count}</span> : d.pending_count > 0 ? <span className={dotClass("amber")} /> : "0"}
                  </td>
                  <td className={td}>
                    <button type="button" className={btn} onClick={() => p.preview(d.doc_id, d.page_start ?? 1)}>{tr("查看原件", "Inspect", "原本を見る")}</button>
                  </td>
                </tr>
              ))}
            </Table>
          </Section>
        )}
      </section>
    </>
  );
}

function Stat(p: { icon: typeof Users; title: string; value: ReactNode; foot: string; warn?: boolean }) {
  const Icon = p.icon;
  return (
    <div className="rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] p-4">
      <div className="flex items-center gap-1.5 text-[11px] font-semibold text-[var(--km-text-secondary)]">
        <Icon size={14} aria-hidden="true" className={p.warn === undefined ? "" : p.warn ? "text-amber-500" : "text-slate-400"} />
        {p.title}
      </div>
      <div className="mt-1.5 text-base font-semibold">{p.value}</div>
      <div className="mt-1 text-[11px] text-[var(--km-text-muted)]">{p.foot}</div>
    </div>
  );
}

function Section(p: { icon: typeof Users; title: string; count: number; id: string; right?: ReactNode; children: ReactNode }) {
  const Icon = p.icon;
  return (
    <div className="mt-5" id={p.id}>
      <div className="mb-2 flex items-center gap-2 text-sm font-semibold">
        <Icon size={15} aria-hidden="true" />
        {p.title}
        <span className="text-xs font-normal text-[var(--km-text-muted)]">({p.count})</span>
        {p.right && <span className="ml-auto">{p.right}</span>}
      </div>
      {p.children}
    </div>
  );
}

function Table({ head, children }: { head: string[]; children: ReactNode }) {
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-xs">
        <thead>
          <tr>{head.map((h) => <th key={h} className={th}>{h}</th>)}</tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

function Empty({ children }: { children: ReactNode }) {
  return <div className="py-3 text-xs text-[var(--km-text-muted)]">{children}</div>;
}
