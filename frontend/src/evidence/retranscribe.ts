// Sending a listed document's source file to be transcribed again: the
// stored relative path is resolved to the file on disk and handed to the
// import queue. A file imported from outside the vault is stored with its
// absolute path until the next start archives a copy inside the vault; that
// path is the file itself and goes to the queue as it is (the vault's
// resolver refuses absolute paths, which left such a document unable to be
// re-transcribed until a restart). Both steps answer later, and the lawyer may have changed case
// meanwhile: an answer for a case no longer shown is dropped, so neither the
// other case's import dialog nor its sidebar hears of it.

export interface RetranscribeSteps {
  /** The stored relative path to the file on disk. */
  resolve: (relPath: string) => Promise<string>;
  /** Hands the file to the import queue; a rejection carries the text to show. */
  handOff: (path: string) => void | Promise<void>;
  /** Whether the case the document belongs to is still the one shown. */
  isCurrent: () => boolean;
}

/** Whether `path` is absolute on any platform: "/…", "\\…" (a share) or a drive "C:\…" / "C:/…". */
export function isAbsoluteStoredPath(path: string): boolean {
  return /^(?:[\\/]|[A-Za-z]:[\\/])/.test(path);
}

/** Runs both steps; answers the failure to show, or null (done, or dropped after a change of case). */
export async function retranscribeSource(relPath: string, steps: RetranscribeSteps): Promise<string | null> {
  try {
    const path = isAbsoluteStoredPath(relPath) ? relPath : await steps.resolve(relPath);
    if (!steps.isCurrent()) return null;
    await steps.handOff(path);
    return null;
  } catch (e) {
    return steps.isCurrent() ? (e instanceof Error ? e.message : String(e)) : null;
  }
}
