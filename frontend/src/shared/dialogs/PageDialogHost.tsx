// Shows the host's dialog requests as modal panels of the page when the host
// has no native dialogs (the browser host): the folder and file browser, the
// save dialog and the message and confirm boxes. Each shown request is kept
// alive with the host; the answer goes back to the command that waits for it.
// In the window no request ever arrives and nothing is shown.
import { useCallback, useEffect, useState } from "react";
import { createPortal } from "react-dom";
import { invoke, listen } from "../../backend/host";
import { useLanguage } from "../language";
import { Dialog } from "../ui/Dialog";
import { lazyPart, OnceShown } from "../later";
import {
  DIALOG_ANSWER_COMMAND, DIALOG_CLOSED_EVENT, DIALOG_KEEP_ALIVE_COMMAND, DIALOG_REQUEST_EVENT, KEEP_ALIVE_MS,
  readDialogRequest, type DialogRequest,
} from "./pageDialogs";

// The folder and file browser is fetched with the first such request.
const FileBrowserPanel = lazyPart(() => import("./FileBrowserPanel"), "FileBrowserPanel");

export function PageDialogHost() {
  const [queue, setQueue] = useState<DialogRequest[]>([]);

  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen(DIALOG_REQUEST_EVENT, (p) => {
        const req = readDialogRequest(p);
        if (!req) return;
        // Said at once, so the host holds the dialog while it waits its turn.
        invoke(DIALOG_KEEP_ALIVE_COMMAND, { id: req.id }).catch(() => undefined);
        setQueue((q) => (q.some((r) => r.id === req.id) ? q : [...q, req]));
      }),
      listen(DIALOG_CLOSED_EVENT, (p) => {
        const id = p && typeof p === "object" ? (p as { id?: unknown }).id : undefined;
        setQueue((q) => q.filter((r) => r.id !== id));
      }),
    ];
    return () => offs.forEach((o) => o.then((off) => off()).catch(() => undefined));
  }, []);

  useEffect(() => {
    if (queue.length === 0) return;
    const ids = queue.map((r) => r.id);
    const t = window.setInterval(() => {
      for (const id of ids) {
        invoke(DIALOG_KEEP_ALIVE_COMMAND, { id }).catch(() => setQueue((q) => q.filter((r) => r.id !== id)));
      }
    }, KEEP_ALIVE_MS);
    return () => window.clearInterval(t);
  }, [queue]);

  const answer = useCallback((id: number, value: unknown): Promise<void> => {
    return invoke(DIALOG_ANSWER_COMMAND, { id, answer: value }).then(() => {
      setQueue((q) => q.filter((r) => r.id !== id));
    });
  }, []);

  const current = queue[0];
  if (!current || typeof document === "undefined") return null;
  return createPortal(<DialogPanel key={current.id} req={current} answer={answer} />, document.body);
}

function DialogPanel({ req, answer }: { req: DialogRequest; answer: (id: number, value: unknown) => Promise<void> }) {
  const { tr } = useLanguage();
  const [error, setError] = useState("");
  const send = (value: unknown) => answer(req.id, value).catch((e) => setError(String(e)));
  if (req.kind === "open" || req.kind === "save") {
    return (
      <OnceShown when>
        <FileBrowserPanel req={req} onAnswer={(v) => answer(req.id, v)} onCancel={() => void send(null)} />
      </OnceShown>
    );
  }
  const confirm = req.kind === "confirm";
  const title = req.title || (confirm ? tr("请确认", "Please confirm", "確認してください") : req.messageKind === "error" ? tr("错误", "Error", "エラー") : req.messageKind === "warning" ? tr("警告", "Warning", "警告") : tr("提示", "Notice", "お知らせ"));
  return (
    <Dialog
      id="km-page-dialog"
      title={title}
      onClose={() => void send(confirm ? false : null)}
      footer={
        <>
          {confirm && (
            <button type="button" id="km-page-dialog-cancel" className="rounded-md border border-[var(--km-border)] px-3 py-1.5 text-xs" onClick={() => void send(false)}>
              {tr("取消", "Cancel", "キャンセル")}
            </button>
          )}
          <button type="button" id="km-page-dialog-ok" autoFocus className="rounded-md bg-[var(--km-accent)] px-3 py-1.5 text-xs text-[var(--km-accent-fg)]" onClick={() => void send(confirm ? true : null)}>
            {tr("确定", "OK", "OK")}
          </button>
        </>
      }
    >
      <p className="whitespace-pre-wrap break-words" data-kind={req.messageKind}>{req.message}</p>
      {error && <p className="mt-2 text-xs text-rose-600">{error}</p>}
    </Dialog>
  );
}
