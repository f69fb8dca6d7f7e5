// The import queue as a React view reads it: the current snapshot, re-read on
// every notification. Its own file so the frame's import entries use it
// without fetching the review dialog.
import { useSyncExternalStore } from "react";
import type { ImportQueue, ImportQueueSnapshot } from "./queue";

/** The queue's current snapshot, re-rendering at most once per notification. */
export function useImportQueue(queue: ImportQueue): ImportQueueSnapshot {
  return useSyncExternalStore(queue.subscribe, queue.getSnapshot, queue.getSnapshot);
}
