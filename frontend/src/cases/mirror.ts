// The offline mirror box of the edit dialog as plain rules: when it shows,
// which state it is in and which buttons it allows, and the four actions
// (create or refresh, sync back, release, relocate) run over an injected back
// end, each answering the new status, the message and, for a move, the new
// folder. A failure answers its text and nothing else, so the dialog keeps
// the status it had.
import type { UiLang } from "../shared/prefs";
import type { CaseMirrorStatus, CaseRelocation, CaseSummary, MirrorSyncResult } from "../shared/records";
import { formatBytes } from "../shared/format";
import { getCurrentLang, pickText } from "../shared/currentLang";
import { failureText } from "../shared/ui/ErrorBox";

export type MirrorAction = "sync_down" | "sync_up" | "release" | "relocate";

const blank = (v: string | null | undefined) => (v ?? "").trim() === "";

/** The box shows with a folder in the field, or a folder or mirror bound to the case or named by its status. */
export function mirrorBoxShown(
  folderField: string,
  c: Pick<CaseSummary, "source_dir" | "local_mirror_dir">,
  status: Pick<CaseMirrorStatus, "local_mirror_dir"> | null,
): boolean {
  return !blank(folderField) || !blank(c.source_dir) || !blank(c.local_mirror_dir) || !blank(status?.local_mirror_dir);
}

export interface MirrorControls {
  /** The green panel of a mirror on this machine. */
  ready: boolean;
  /** Local files waiting to go back to the project folder (shown while above 0). */
  unsynced: number;
  /** "Primary online" / "Primary offline" badge; null without a project folder in the status. */
  primaryOnline: boolean | null;
  external: boolean;
  syncBackDisabled: boolean;
  refreshDisabled: boolean;
  releaseDisabled: boolean;
  createDisabled: boolean;
  relocateDisabled: boolean;
}

/** The box's state and buttons for the status, the running action and the folder field. */
export function mirrorControls(status: CaseMirrorStatus | null, action: MirrorAction | null, folderField: string): MirrorControls {
  const busy = action !== null;
  const ready = Boolean(status?.mirror_online && !blank(status.local_mirror_dir));
  const offline = !status?.source_online;
  return {
    ready,
    unsynced: status?.unsynced_local_files ?? 0,
    primaryOnline: status && !blank(status.source_dir) ? status.source_online : null,
    external: Boolean(status?.is_external_or_nas),
    syncBackDisabled: busy || offline,
    refreshDisabled: busy || offline,
    releaseDisabled: busy,
    createDisabled: busy || blank(folderField),
    relocateDisabled: busy,
  };
}

export interface MirrorBackend {
  setCaseSourceDir(caseId: string, sourceDir: string): Promise<unknown>;
  syncCaseOfflineMirror(caseId: string, customMirrorDir?: string | null): Promise<MirrorSyncResult>;
  syncMirrorBackToSource(caseId: string): Promise<MirrorSyncResult>;
  releaseCaseOfflineMirror(caseId: string): Promise<unknown>;
  relocateCaseSourceDir(caseId: string, newSourceDir: string): Promise<CaseRelocation>;
  getCaseMirrorStatus(caseId: string): Promise<CaseMirrorStatus>;
}

export interface MirrorDeps {
  backend: MirrorBackend;
  /** A native folder picker with this title; null when cancelled. */
  pickFolder: (title: string) => Promise<string | null>;
  /** The root re-reads the cases keeping this one. */
  caseChanged: (caseId: string) => void;
}

/**
 * What an action ended with; `cancelled` when a picker was dismissed (nothing
 * shown). A status of null: the action succeeded but the new status could
 * not be read (the old one no longer holds).
 */
export type MirrorOutcome =
  | { cancelled: true }
  | { cancelled?: false; status: CaseMirrorStatus | null; message: string; sourceDir?: string }
  | { cancelled?: false; error: string };

const t = (lang: UiLang, zh: string, en: string, ja: string) => pickText(lang, zh, en, ja);

export function syncDownMessage(r: MirrorSyncResult, lang: UiLang = getCurrentLang()): string {
  const n = r.status.mirror_file_count;
  const size = formatBytes(r.status.mirror_total_bytes);
  return t(
    lang,
    `✓ 外出离线镜像已就绪（新增/更新 ${r.copied_files} 份，共 ${n} 份 · ${size}）。断网后可随时离线查阅全部原件与拖入新材料。`,
    `✓ Offline mirror ready (${r.copied_files} synced, ${n} files · ${size}).`,
    `✓ オフラインミラーの準備ができました（追加・更新 ${r.copied_files} 件、計 ${n} 件 · ${size}）。オフラインでも原本の閲覧と新しい資料の追加ができます。`,
  );
}

export function syncUpMessage(r: MirrorSyncResult, lang: UiLang = getCurrentLang()): string {
  const c = r.conflict_renamed;
  return t(
    lang,
    `✓ 回所双向增量同步完成：考回主目录 ${r.pushed_to_source} 份，从主目录拉取 ${r.pulled_from_source} 份${c > 0 ? `（含 ${c} 份同名异构自动保留副本）` : ""}。`,
    `✓ Synced with primary folder: pushed ${r.pushed_to_source}, pulled ${r.pulled_from_source}${c > 0 ? ` (${c} differing same-name files kept as copies)` : ""}.`,
    `✓ 主フォルダとの同期が完了しました：送信 ${r.pushed_to_source} 件、取得 ${r.pulled_from_source} 件${c > 0 ? `（同名で内容の異なる ${c} 件は別名で保存）` : ""}。`,
  );
}

export function releaseMessage(lang: UiLang = getCurrentLang()): string {
  return t(
    lang,
    "已安全释放本机离线镜像空间（主目录原文件保持完好）。",
    "Local offline mirror released safely (primary folder untouched).",
    "ローカルのオフラインミラーを解放しました（主フォルダの原本はそのままです）。",
  );
}

export function relocateMessage(r: CaseRelocation, lang: UiLang = getCurrentLang()): string {
  const size = formatBytes(r.copied_bytes);
  return t(
    lang,
    `✓ 项目文件夹已迁移至 ${r.new_source_dir}（共复制 ${r.copied_files} 份文件 · ${size}；旧目录原件仍保留未删，确认无误后可自行清理）。`,
    `✓ Relocated project folder to ${r.new_source_dir} (${r.copied_files} files copied · ${size}; old folder left intact).`,
    `✓ プロジェクトフォルダを ${r.new_source_dir} に移しました（${r.copied_files} 件 · ${size} をコピー。元のフォルダはそのまま残っています）。`,
  );
}

export const customMirrorTitle = (lang: UiLang = getCurrentLang()) =>
  t(lang, "选择本机离线镜像保存目录（请选择本机内置硬盘上的空文件夹）", "Choose the local mirror folder (an empty folder on this computer's internal disk)", "ローカルミラーの保存先を選択（この PC の内蔵ディスク上の空のフォルダ）");
export const relocateTitle = (lang: UiLang = getCurrentLang()) =>
  t(lang, "选择迁移后的新项目文件夹位置（将完整复制原文件并自动更新本案路径绑定）", "Choose the new project folder (all files are copied and the case is rebound to it)", "移動先の新しいプロジェクトフォルダを選択（原本をすべてコピーし、案件の関連付けを更新します）");

export interface MirrorRequest {
  action: MirrorAction;
  caseId: string;
  /** The case's stored project folder and what the folder field holds now. */
  storedSourceDir: string | null;
  folderField: string;
  /** "sync_down" only: ask for a folder of the lawyer's choosing first. */
  customFolder?: boolean;
}

const statusOrNull = (b: MirrorBackend, caseId: string) => b.getCaseMirrorStatus(caseId).catch(() => null);

/** Runs one mirror action. */
export async function runMirrorAction(deps: MirrorDeps, req: MirrorRequest, lang: UiLang = getCurrentLang()): Promise<MirrorOutcome> {
  const { backend } = deps;
  const { caseId } = req;
  try {
    switch (req.action) {
      case "sync_down": {
        let custom: string | null = null;
        if (req.customFolder) {
          custom = await deps.pickFolder(customMirrorTitle(lang));
          if (!custom) return { cancelled: true };
        }
        // The mirror copies the folder the lawyer sees in the field: bind it first when it changed.
        const field = req.folderField.trim();
        if (field !== "" && field !== (req.storedSourceDir ?? "").trim()) await backend.setCaseSourceDir(caseId, field);
        const r = await backend.syncCaseOfflineMirror(caseId, custom);
        deps.caseChanged(caseId);
        return { status: r.status, message: syncDownMessage(r, lang) };
      }
      case "sync_up": {
        const r = await backend.syncMirrorBackToSource(caseId);
        deps.caseChanged(caseId);
        return { status: r.status, message: syncUpMessage(r, lang) };
      }
      case "release": {
        await backend.releaseCaseOfflineMirror(caseId);
        deps.caseChanged(caseId);
        return { status: await statusOrNull(backend, caseId), message: releaseMessage(lang) };
      }
      case "relocate": {
        const dir = await deps.pickFolder(relocateTitle(lang));
        if (!dir) return { cancelled: true };
        const r = await backend.relocateCaseSourceDir(caseId, dir);
        deps.caseChanged(caseId);
        return { status: await statusOrNull(backend, caseId), message: relocateMessage(r, lang), sourceDir: r.new_source_dir };
      }
    }
  } catch (e) {
    return { error: failureText(e) };
  }
}
