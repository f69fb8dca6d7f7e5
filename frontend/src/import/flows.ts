// The two ways the top bar fills the import queue from a case's folder: files
// dropped (or picked) for the case, and the incremental scan of its bound
// folder. Each answers the notice to show and whether the review dialog opens;
// a failure is a notice of its own, never folded into a success.
import type { CaseSummary, DroppedFilesStaged, JsonObject } from "../shared/records";
import { getCurrentLang, pickText } from "../shared/currentLang";
import type { ImportQueue, IncrementalCandidate } from "./queue";

export interface Notice {
  kind: "ok" | "err";
  text: string;
}

export interface FlowOutcome {
  notice: Notice | null;
  openDialog: boolean;
}

export interface FlowDeps {
  backend: {
    stageDroppedFilesToCase(caseId: string, paths: string[], fallbackSourceDir?: string | null): Promise<DroppedFilesStaged>;
    scanIncrementalCaseFolder(caseId: string, targetDir?: string | null): Promise<JsonObject>;
    finalizeIncrementalSync(caseId: string, targetDir?: string | null): Promise<JsonObject>;
    setCaseSourceDir(caseId: string, sourceDir: string): Promise<unknown>;
  };
  queue: Pick<ImportQueue, "enqueueIncrementalCandidates">;
  /** A native folder picker with this title; null when cancelled. */
  pickFolder: (title: string) => Promise<string | null>;
  /** Re-reads the case list keeping this case. */
  refresh: (caseId: string) => void;
  dataMutated: (caseId: string) => void;
}

const t = (zh: string, en: string, ja: string) => pickText(getCurrentLang(), zh, en, ja);

function candidatesOf(scan: unknown): IncrementalCandidate[] {
  const c = scan && typeof scan === "object" ? (scan as { candidates?: unknown }).candidates : undefined;
  return Array.isArray(c) ? (c as IncrementalCandidate[]) : [];
}

/** Files dropped on (or picked for) the case: copied into its project folder, then listed for review. */
export async function stageDroppedFiles(deps: FlowDeps, c: Pick<CaseSummary, "id" | "name">, paths: string[]): Promise<FlowOutcome> {
  if (!paths.length) return { notice: null, openDialog: false };
  try {
    let staged = await deps.backend.stageDroppedFilesToCase(c.id, paths, null);
    if (staged.needs_source_dir) {
      const dir = await deps.pickFolder(
        t(
          `请先指定「${c.name}」的项目基础文件夹（拖入的文件将自动存入此处）`,
          `Choose the project folder of "${c.name}" first (dropped files are saved there)`,
          `先に「${c.name}」のプロジェクトフォルダを指定してください（ドロップしたファイルはここに保存されます）`,
        ),
      );
      if (!dir) return { notice: null, openDialog: false };
      staged = await deps.backend.stageDroppedFilesToCase(c.id, paths, dir);
      deps.refresh(c.id);
    }
    const candidates = candidatesOf(staged.scan);
    if (candidates.length) {
      deps.queue.enqueueIncrementalCandidates(c.id, candidates, "drop", true);
      return {
        openDialog: true,
        notice: {
          kind: "ok",
          text: t(
            `已存入项目夹 ${staged.copied_files} 份，发现 ${candidates.length} 份待确认材料，请确认后开始转录`,
            `Saved ${staged.copied_files} files; please review ${candidates.length} items before transcription`,
            `プロジェクトフォルダに ${staged.copied_files} 件保存し、確認待ちの資料が ${candidates.length} 件あります。確認してから変換を開始してください`,
          ),
        },
      };
    }
    if (staged.copied_files > 0) {
      return {
        openDialog: false,
        notice: { kind: "ok", text: t(`已复制 ${staged.copied_files} 份文件至项目基础文件夹`, `Copied ${staged.copied_files} files into project folder`, `${staged.copied_files} 件のファイルをプロジェクトフォルダにコピーしました`) },
      };
    }
    if (staged.dedup_skipped > 0 || staged.already_in_folder > 0) {
      return { openDialog: false, notice: { kind: "ok", text: t("文件已在项目文件夹且已入库，无需重复复制", "File already in folder & indexed", "ファイルは既にプロジェクトフォルダにあり、取り込み済みです") } };
    }
    return { notice: null, openDialog: false };
  } catch (e) {
    return { openDialog: false, notice: { kind: "err", text: t(`存入拖入文件失败：${e}`, `Saving dropped files failed: ${e}`, `ドロップしたファイルの保存に失敗しました：${e}`) } };
  }
}

/** The incremental scan of the case's bound folder (binding one first when it has none). */
export async function scanCaseIncremental(
  deps: FlowDeps,
  c: Pick<CaseSummary, "id" | "name" | "source_dir" | "filing_dir">,
): Promise<FlowOutcome> {
  try {
    if (!(c.source_dir ?? "").trim() && !(c.filing_dir ?? "").trim()) {
      const dir = await deps.pickFolder(
        t(`为「${c.name}」绑定项目文件夹（后续新增材料放入即可一键扫描）`, `Bind a project folder to "${c.name}" (new material placed there is found by one scan)`, `「${c.name}」にプロジェクトフォルダを関連付けます（追加した資料はワンクリックでスキャンできます）`),
      );
      if (!dir) return { notice: null, openDialog: false };
      await deps.backend.setCaseSourceDir(c.id, dir);
      deps.refresh(c.id);
      deps.dataMutated(c.id);
    }
    const answer = await deps.backend.scanIncrementalCaseFolder(c.id, null);
    const candidates = candidatesOf(answer);
    if (candidates.length) {
      const added = deps.queue.enqueueIncrementalCandidates(c.id, candidates, "incremental", true);
      // During a batch the files it is importing are not yet in the case, so
      // the scan finds them again: they are already listed, never offered as new.
      if (added === 0) {
        return {
          openDialog: false,
          notice: {
            kind: "ok",
            text: t(
              `没有新的待确认材料（${candidates.length} 份正在转录或已在清单中）`,
              `No new files to review (${candidates.length} are being imported or already listed)`,
              `確認待ちの新しい資料はありません（${candidates.length} 件は変換中か一覧にあります）`,
            ),
          },
        };
      }
      return {
        openDialog: true,
        notice: {
          kind: "ok",
          text: t(
            `发现 ${candidates.length} 份待确认材料，请在弹窗中筛选确认后开始转录`,
            `Found ${candidates.length} files — please confirm in the dialog to start transcription`,
            `確認待ちの資料が ${candidates.length} 件見つかりました。ダイアログで確認してから変換を開始してください`,
          ),
        },
      };
    }
    if (typeof answer.filing_dir === "string" && answer.filing_dir !== "") {
      // Nothing new to import, but the filing still runs; when it fails the
      // folder is not "up to date", so the failure is what the lawyer sees.
      try {
        await deps.backend.finalizeIncrementalSync(c.id, null);
      } catch (e) {
        deps.dataMutated(c.id);
        return { openDialog: false, notice: { kind: "err", text: t(`增量归位失败：${e}`, `Filing new files failed: ${e}`, `増分の整理に失敗しました：${e}`) } };
      }
      deps.dataMutated(c.id);
    }
    return { openDialog: false, notice: { kind: "ok", text: t("✓ 项目文件夹无新增未入库材料", "✓ Folder is up to date", "✓ プロジェクトフォルダに未取り込みの新しい資料はありません") } };
  } catch (e) {
    return { openDialog: false, notice: { kind: "err", text: t(`增量扫描失败：${e}`, `Incremental scan failed: ${e}`, `増分スキャンに失敗しました：${e}`) } };
  }
}
