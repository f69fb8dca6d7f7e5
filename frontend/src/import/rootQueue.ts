// The root's side of the import queue: the one queue of the page, and the
// hand-offs the root makes when a case is created or a document is sent to
// be transcribed again.
import { invoke } from "../backend/host";
import { bus, EVENT_DATA_MUTATED } from "../shared/bus";
import { backend } from "../shared/client";
import { ImportQueue, type RunningBatch } from "./queue";

/** The host's answer of the work that runs; it must match src/shell/page_bridge.h. */
const HOST_RUNNING_WORK = "__km.work.running";

/** The running batches the host's journal holds; none when the host keeps no journal. */
export function runningImports(): Promise<RunningBatch[]> {
  return invoke<{ imports?: RunningBatch[] }>(HOST_RUNNING_WORK).then((w) => (Array.isArray(w?.imports) ? w.imports : []));
}

/** One animation frame per burst of queue changes (a microtask where no frames run). */
export function frameSchedule(fn: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else queueMicrotask(fn);
}

/** The page's one queue, telling the case's views through the page bus as documents land. */
export function createImportQueue(): ImportQueue {
  return new ImportQueue({
    backend: { ...backend, runningImports },
    dataMutated: (caseId) => bus.emit(EVENT_DATA_MUTATED, { caseId }),
    schedule: frameSchedule,
  });
}

/**
 * A case was created: unless a batch runs, the queue starts afresh for it;
 * the review dialog opens (the caller's `openDialog`), and a project folder
 * given with the case is scanned in the background.
 */
export function handOffNewCase(queue: ImportQueue, caseId: string, sourceDir: string | null | undefined, openDialog: () => void): void {
  if (!queue.getSnapshot().running) {
    queue.clearQueue();
    queue.setReviewContext("new_case");
  }
  openDialog();
  if ((sourceDir ?? "").trim() !== "") void queue.scanCaseFolderInBackground(caseId, "new_case");
}

/**
 * A document to transcribe again: its source file alone in the list, not
 * resuming; the dialog opens once the file is listed. A failed scan opens no
 * dialog: the queue holds the failure and the returned promise rejects with it.
 */
export async function handOffRetranscribe(queue: ImportQueue, sourcePath: string, openDialog: () => void): Promise<void> {
  await queue.preloadSingleFile(sourcePath, false);
  openDialog();
}
