// The case switcher: the pill naming the active case, and its drop-down of
// cases sorted into groups, with the filter, the group commands (create,
// rename, dissolve, move a case) and the entries to the case dialogs.
import { Check, ChevronDown, ChevronRight, FolderPlus, Pencil, Plus, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useLanguage } from "../shared/language";
import { prefs } from "../shared/prefs";
import type { CaseSummary } from "../shared/records";
import { useDismiss } from "../shared/ui/useDismiss";
import { caseStageBadge, practiceAreaProfile } from "../shared/vocab/legal";
import { switcherLayout, toggleCollapsed, type SwitcherSection } from "./switcher";

export interface CaseSwitcherProps {
  cases: CaseSummary[];
  activeCase: CaseSummary | null;
  groups: string[];
  onSelectCase: (id: string) => void;
  /** The drop-down opened or closed (the group list is re-read). */
  onOpenChange: (open: boolean) => void;
  onNewCase: (group: string | null) => void;
  onEditCase: () => void;
  onCreateGroup: (name: string) => Promise<boolean>;
  onRenameGroup: (oldName: string, newName: string) => void;
  onDeleteGroup: (name: string) => void;
  onMoveCase: (caseId: string, group: string | null) => void;
  /** Opens with the drop-down shown (a rendering of the list without a click). */
  initiallyOpen?: boolean;
}

const iconButton = "rounded p-1 text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)] hover:text-[var(--km-text)]";

export function CaseSwitcher(p: CaseSwitcherProps) {
  const { tr, lang } = useLanguage();
  const [open, setOpen] = useState(Boolean(p.initiallyOpen));
  const [filter, setFilter] = useState("");
  const [groupForm, setGroupForm] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ group: string; name: string } | null>(null);
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>(() => prefs.collapsedCaseGroups());
  const wrap = useRef<HTMLDivElement>(null);
  // The rename in progress: ended once, by submit or by leaving the field, never twice.
  const editingRef = useRef(editing);
  editingRef.current = editing;

  const onOpenChange = useRef(p.onOpenChange);
  onOpenChange.current = p.onOpenChange;
  const openRef = useRef(open);
  const setOpenTo = useCallback((next: boolean) => {
    if (openRef.current === next) return;
    openRef.current = next;
    setOpen(next);
    onOpenChange.current(next);
  }, []);
  const close = useCallback(() => setOpenTo(false), [setOpenTo]);
  useDismiss(open, wrap, close);
  useEffect(() => {
    if (!open) {
      setEditing(null);
      setGroupForm(null);
    }
  }, [open]);

  const c = p.activeCase;
  const layout = switcherLayout(p.cases, p.groups, filter, collapsed);

  const flip = (key: string) => {
    setCollapsed((was) => {
      const next = toggleCollapsed(was, key);
      prefs.setCollapsedCaseGroups(next);
      return next;
    });
  };

  const endRename = () => {
    const e = editingRef.current;
    if (!e) return;
    editingRef.current = null;
    setEditing(null);
    const name = e.name.trim();
    if (name && name !== e.group) p.onRenameGroup(e.group, name);
  };

  const addGroup = () => {
    const name = (groupForm ?? "").trim();
    if (!name) return;
    void p.onCreateGroup(name).then((ok) => ok && setGroupForm(null));
  };

  const row = (k: CaseSummary) => {
    const active = k.id === c?.id;
    const area = practiceAreaProfile(k.practice_area, lang);
    return (
      <div key={k.id} className={`group/row relative flex items-start rounded-md ${active ? "bg-[var(--km-accent-soft)]" : "hover:bg-[var(--km-accent-soft)]"}`} data-case-id={k.id}>
        <button
          type="button"
          className="flex min-w-0 flex-1 items-start gap-2 px-2 py-1.5 text-left"
          aria-current={active ? "true" : undefined}
          onClick={() => {
            p.onSelectCase(k.id);
            close();
          }}
        >
          <span className="mt-0.5 w-3.5 shrink-0">{active && <Check size={14} aria-hidden="true" />}</span>
          <span className="min-w-0 flex-1">
            <span className="flex items-center gap-1.5">
              <span className="truncate text-sm" data-user-text="">
                {k.name}
              </span>
              {area.id !== "general" && <span className={`shrink-0 rounded border px-1 text-[10px] ${area.badgeCls}`}>{area.shortLabel}</span>}
            </span>
            <span className="block truncate font-mono text-[10px] text-[var(--km-text-muted)]">
              {tr(`${k.doc_count} 份文书 · ${k.page_count} 页`, `${k.doc_count} docs · ${k.page_count} pages`, `${k.doc_count} 件の書類 · ${k.page_count} ページ`)}
              {k.case_number ? ` · ${k.case_number}` : ""}
            </span>
          </span>
        </button>
        {p.groups.length > 0 && (
          <select
            className="absolute right-1 top-1.5 max-w-[120px] rounded border border-[var(--km-border)] bg-[var(--km-surface)] text-[10px] opacity-0 focus:opacity-100 group-hover/row:opacity-100"
            aria-label={tr("归入分组…", "Move to group…", "グループへ移動…")}
            value=""
            data-move-case={k.id}
            onChange={(e) => {
              const v = e.target.value;
              if (v === "") return;
              p.onMoveCase(k.id, v === "none" ? null : v.slice(2));
            }}
          >
            <option value="" disabled>
              {tr("归入分组…", "Move to group…", "グループへ移動…")}
            </option>
            <option value="none">{tr("未分组", "Ungrouped", "未分類")}</option>
            {p.groups.map((g) => (
              <option key={g} value={`g:${g}`}>
                {g}
              </option>
            ))}
          </select>
        )}
      </div>
    );
  };

  const section = (s: SwitcherSection<CaseSummary>) => {
    const name = s.group ?? tr("未分组", "Ungrouped", "未分類");
    const isEditing = s.group !== null && editing?.group === s.group;
    return (
      <div key={s.key} className="mb-1" data-section={s.key}>
        <div className="group/head flex items-center gap-1 rounded px-1 py-0.5 text-xs text-[var(--km-text-secondary)] hover:bg-[var(--km-accent-soft)]">
          {isEditing ? (
            <form
              className="flex-1"
              onSubmit={(e) => {
                e.preventDefault();
                endRename();
              }}
            >
              <input
                autoFocus
                className="w-full rounded border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-1.5 py-0.5 text-xs"
                value={editing!.name}
                aria-label={tr("重命名分组", "Rename group", "グループ名を変更")}
                data-rename-group={s.group!}
                onChange={(e) => setEditing({ group: s.group!, name: e.target.value })}
                onBlur={endRename}
              />
            </form>
          ) : (
            <button type="button" className="flex min-w-0 flex-1 items-center gap-1 text-left" aria-expanded={!s.collapsed} onClick={() => flip(s.key)} data-toggle-section={s.key}>
              {s.collapsed ? <ChevronRight size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />}
              <span className="truncate font-semibold" data-user-text={s.group !== null ? "" : undefined}>
                {name}
              </span>
              <span className="shrink-0">({s.cases.length})</span>
            </button>
          )}
          {s.group !== null && !isEditing && (
            <span className="flex shrink-0 opacity-0 focus-within:opacity-100 group-hover/head:opacity-100">
              <button type="button" className={iconButton} title={tr("在此分组新建案件", "New case in this group", "このグループに案件を新規作成")} aria-label={tr("在此分组新建案件", "New case in this group", "このグループに案件を新規作成")} onClick={() => (close(), p.onNewCase(s.group))} data-new-in-group={s.group}>
                <Plus size={12} aria-hidden="true" />
              </button>
              <button type="button" className={iconButton} title={tr("重命名分组", "Rename group", "グループ名を変更")} aria-label={tr("重命名分组", "Rename group", "グループ名を変更")} onClick={() => setEditing({ group: s.group!, name: s.group! })} data-rename={s.group}>
                <Pencil size={12} aria-hidden="true" />
              </button>
              <button type="button" className={iconButton} title={tr("解散分组（组内案件保留并移回未分组）", "Remove group (cases stay safely in Ungrouped)", "グループを解散（案件は未分類に戻ります）")} aria-label={tr("解散分组（组内案件保留并移回未分组）", "Remove group (cases stay safely in Ungrouped)", "グループを解散（案件は未分類に戻ります）")} onClick={() => p.onDeleteGroup(s.group!)} data-dissolve={s.group}>
                <Trash2 size={12} aria-hidden="true" />
              </button>
            </span>
          )}
        </div>
        {!s.collapsed &&
          (s.cases.length > 0 ? (
            <div className="pl-2">{s.cases.map(row)}</div>
          ) : (
            <p className="px-6 py-1 text-[11px] text-[var(--km-text-muted)]">{tr("暂无案件（可将下方案件归入此组）", "Empty group (move cases here anytime)", "案件なし（下の案件をこのグループへ移動できます）")}</p>
          ))}
      </div>
    );
  };

  const groupBadge = (c?.group_name ?? "").trim();
  const stage = c ? caseStageBadge(c, lang) : null;
  const noMatch = <p className="px-2 py-3 text-xs text-[var(--km-text-muted)]">{tr("未找到匹配案件", "No matching cases", "一致する案件はありません")}</p>;

  return (
    <div className="flex min-w-0 items-center gap-1.5" ref={wrap}>
      <div className="relative min-w-0">
        <button
          type="button"
          id="km-case-pill"
          className="flex h-8 min-w-0 max-w-[200px] items-center gap-1.5 rounded-lg border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-2.5 text-sm hover:bg-[var(--km-accent-soft)] lg:max-w-[260px] xl:max-w-[360px] 2xl:max-w-[480px]"
          title={c ? undefined : tr("点击选择或创建案件", "Select or create a case", "クリックして案件を選択または作成")}
          aria-haspopup="true"
          aria-expanded={open}
          onClick={() => setOpenTo(!open)}
        >
          {c ? (
            <>
              {/* The lawyer's own texts: the group, the name and, in the tooltip, the folder. */}
              <span className="flex min-w-[4em] items-center gap-1.5" data-user-text="" id="km-case-pill-label" title={`${c.name}${c.source_dir ? ` · ${c.source_dir}` : ""}`}>
                {groupBadge && (
                  <span className="max-w-[90px] shrink-0 truncate rounded bg-[var(--km-accent-soft)] px-1 text-[10px] text-[var(--km-text-secondary)]" id="km-case-pill-group">
                    {groupBadge}
                  </span>
                )}
                <span className="min-w-0 truncate text-left font-semibold" id="km-case-pill-name">
                  {c.name}
                </span>
              </span>
              {stage && (
                <span className="min-w-0 truncate rounded border border-[var(--km-border)] px-1 text-[10px] text-[var(--km-text-secondary)]" id="km-case-pill-stage" title={stage}>
                  {stage}
                </span>
              )}
              <span className="hidden shrink-0 font-mono text-[10px] text-[var(--km-text-muted)] 2xl:inline">
                {tr(`${c.doc_count}份·${c.page_count}页`, `${c.doc_count}d·${c.page_count}p`, `${c.doc_count}件·${c.page_count}頁`)}
              </span>
            </>
          ) : (
            <span className="truncate text-[var(--km-text-secondary)]">{tr("选择或新增案件…", "Select or create case…", "案件を選択または作成…")}</span>
          )}
          <ChevronDown size={14} className="shrink-0" aria-hidden="true" />
        </button>
        {open && (
          <div className="absolute left-0 top-9 z-50 w-[400px] max-w-[calc(100vw-16px)] rounded-lg border border-[var(--km-border-strong)] bg-[var(--km-surface)] p-2 text-[var(--km-text)] shadow-lg" id="km-case-dropdown">
            <div className="mb-2 flex items-center gap-1.5">
              <div className="relative flex-1">
                <input
                  autoFocus
                  id="km-case-filter"
                  className="w-full rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] py-1 pl-2 pr-6 text-xs"
                  placeholder={tr(`筛选案件或分组（共 ${p.cases.length} 案）…`, `Filter cases or groups (${p.cases.length})…`, `案件またはグループを絞り込み（全 ${p.cases.length} 件）…`)}
                  value={filter}
                  onChange={(e) => setFilter(e.target.value)}
                />
                {filter && (
                  <button type="button" className="absolute right-1 top-1 text-[var(--km-text-muted)]" aria-label={tr("清除筛选", "Clear filter", "絞り込みを解除")} title={tr("清除筛选", "Clear filter", "絞り込みを解除")} onClick={() => setFilter("")}>
                    <X size={12} aria-hidden="true" />
                  </button>
                )}
              </div>
              <button type="button" className="flex shrink-0 items-center gap-1 rounded-md border border-[var(--km-border)] px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)]" onClick={() => setGroupForm((g) => (g === null ? "" : null))} id="km-group-new" aria-expanded={groupForm !== null}>
                <FolderPlus size={12} aria-hidden="true" />
                {tr("新建分组", "New Group", "グループを作成")}
              </button>
            </div>
            {groupForm !== null && (
              <form
                className="mb-2 flex gap-1.5"
                onSubmit={(e) => {
                  e.preventDefault();
                  addGroup();
                }}
              >
                <input
                  autoFocus
                  id="km-group-name"
                  className="flex-1 rounded-md border border-[var(--km-border-strong)] bg-[var(--km-surface)] px-2 py-1 text-xs"
                  placeholder={tr("输入分组名称（如：常年顾问、涉外知产）…", "Group name (e.g. IP Litigation, Retainer)…", "グループ名（例：顧問先、渉外知財）…")}
                  value={groupForm}
                  onChange={(e) => setGroupForm(e.target.value)}
                />
                <button type="submit" className="rounded-md bg-[var(--km-accent)] px-2 py-1 text-xs text-[var(--km-accent-fg)] disabled:opacity-50" disabled={groupForm.trim() === ""} id="km-group-add">
                  {tr("添加", "Add", "追加")}
                </button>
              </form>
            )}
            <div className="max-h-[320px] overflow-auto" id="km-case-list">
              {layout.kind === "empty" ? (
                <p className="px-2 py-3 text-xs text-[var(--km-text-muted)]" id="km-case-list-empty">
                  {tr("暂无案件，点击下方「新建案件」开始", "No cases yet — click New Case below", "案件はまだありません。下の「案件を新規作成」から始めましょう")}
                </p>
              ) : layout.kind === "flat" ? (
                layout.cases.length > 0 ? layout.cases.map(row) : noMatch
              ) : layout.sections.length > 0 ? (
                layout.sections.map(section)
              ) : (
                noMatch
              )}
            </div>
            <div className="mt-2 flex gap-1.5 border-t border-[var(--km-border)] pt-2">
              <button type="button" className="flex items-center gap-1 rounded-md px-2 py-1 text-xs font-medium hover:bg-[var(--km-accent-soft)]" onClick={() => (close(), p.onNewCase(null))} id="km-case-new-bottom">
                <Plus size={12} aria-hidden="true" />
                {tr("新建案件", "New Case", "案件を新規作成")}
              </button>
              {c && (
                <button
                  type="button"
                  className="ml-auto flex items-center gap-1 rounded-md px-2 py-1 text-xs hover:bg-[var(--km-accent-soft)]"
                  title={tr("编辑案件信息、建立 NAS 外出离线镜像或迁移项目文件夹", "Edit case info, create NAS offline mirror, or relocate project folder", "案件情報の編集、NAS の外出用オフラインミラー作成、プロジェクトフォルダの移動")}
                  onClick={() => (close(), p.onEditCase())}
                  id="km-case-edit"
                >
                  <Pencil size={12} aria-hidden="true" />
                  {tr("编辑 / 离线迁移", "Edit / Mirror", "編集・ミラー")}
                </button>
              )}
            </div>
          </div>
        )}
      </div>
      <button
        type="button"
        className="flex h-8 shrink-0 items-center gap-1 rounded-lg border border-[var(--km-border-strong)] px-2 text-xs hover:bg-[var(--km-accent-soft)]"
        title={tr("新增案件卷宗库", "Create New Case", "案件記録を新規作成")}
        onClick={() => p.onNewCase(null)}
        id="km-case-new"
      >
        <Plus size={13} aria-hidden="true" />
        {tr("新增", "New", "新規")}
      </button>
    </div>
  );
}
