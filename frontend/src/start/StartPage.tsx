// A small start page until the application frame lands: it shows the product
// mark and proves the round trip to the back end with one settings read.
import { useEffect, useState } from "react";
import { invoke, listen } from "../backend/host";

type Status = { kind: "pending" } | { kind: "ok"; lang: string; vault: string } | { kind: "err"; text: string };

export function StartPage() {
  const [status, setStatus] = useState<Status>({ kind: "pending" });
  const [advanced, setAdvanced] = useState<boolean | null>(null);

  useEffect(() => {
    let cancelled = false;
    invoke<{ ui_lang?: string; vault_root?: string; advanced_mode?: boolean }>("get_settings")
      .then((s) => {
        if (cancelled) return;
        setStatus({ kind: "ok", lang: s.ui_lang ?? "", vault: s.vault_root ?? "" });
        setAdvanced(Boolean(s.advanced_mode));
      })
      .catch((e) => !cancelled && setStatus({ kind: "err", text: String(e) }));
    let stop: (() => void) | null = null;
    listen<unknown>("advanced-mode-changed", (v) => setAdvanced(Boolean(v)))
      .then((f) => (cancelled ? f() : (stop = f)))
      .catch(() => undefined);
    return () => {
      cancelled = true;
      stop?.();
    };
  }, []);

  return (
    <main className="flex min-h-screen items-center justify-center bg-sky-50">
      <div className="w-[28rem] rounded-2xl border border-stone-200 bg-white p-10 shadow-sm">
        <div className="flex items-center gap-4">
          <img src="/app-icon.png" alt="" className="h-16 w-16" />
          <div>
            <h1 className="text-2xl font-semibold tracking-tight">kESTRELmOUND</h1>
            <p className="text-stone-500">隼丘 · 本地卷宗证据工作台</p>
          </div>
        </div>
        <div className="mt-8 text-sm" id="km-start-status" data-state={status.kind}>
          {status.kind === "pending" && <p className="text-stone-500">正在连接后台…</p>}
          {status.kind === "ok" && (
            <p className="text-emerald-700">
              后台已连接 · 界面语言 {status.lang || "zh"}
              {advanced !== null && <span id="km-advanced"> · 高级模式 {advanced ? "开" : "关"}</span>}
            </p>
          )}
          {status.kind === "err" && <p className="rounded bg-rose-50 p-2 text-rose-700">后台连接失败：{status.text}</p>}
        </div>
      </div>
    </main>
  );
}
