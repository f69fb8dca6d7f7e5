// A text, CSV, JSON, log or Markdown original: numbered lines (Markdown also
// rendered), the search term marked, copy and open externally.
import { useEffect, useMemo, useRef, useState } from "react";
import { ExternalLink, FileText } from "lucide-react";
import { useLanguage } from "../shared/language";
import { Markdown } from "../shared/Markdown";
import type { NativeDocPayload } from "../shared/records";
import { Marked } from "./Marked";
import { clamp, pageFraction } from "./native";

export interface TextOriginalViewProps {
  payload: NativeDocPayload;
  pageNo: number;
  totalPages: number;
  zoom: number;
  highlightTerm: string | null;
  onOpenExternal: () => void;
}

export function TextOriginalView({ payload, pageNo, totalPages, zoom, highlightTerm, onOpenExternal }: TextOriginalViewProps) {
  const { tr } = useLanguage();
  const isMd = payload.kind === "markdown";
  const [preview, setPreview] = useState(true);
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState(false);
  const paneRef = useRef<HTMLDivElement | null>(null);
  const text = payload.text_content ?? "";
  const lines = useMemo(() => text.split("\n"), [text]);
  const ext = (payload.ext || "txt").toLowerCase();
  const mono = ext === "json" || ext === "log";
  const size = Math.round(13 * clamp(zoom, 0.75, 1.8));
  const showMd = isMd && preview;

  useEffect(() => {
    const pane = paneRef.current;
    if (!pane) return;
    if (pageNo <= 1) pane.scrollTo?.({ top: 0, behavior: "smooth" });
    else if (totalPages > 1) pane.scrollTo?.({ top: pageFraction(pageNo, totalPages) * pane.scrollHeight, behavior: "smooth" });
  }, [pageNo, totalPages, payload]);

  return (
    <div className="flex h-full min-h-0 flex-col" id="km-text-original">
      <div className="flex h-7 shrink-0 items-center gap-2 border-b border-slate-200 px-2 text-xs text-[var(--km-text-secondary)]">
        <FileText size={14} aria-hidden />
        <span className="rounded bg-slate-100 px-1 font-mono">{payload.ext || "txt"}</span>
        <span className="min-w-0 flex-1 truncate">
          <span data-user-text="" title={payload.file_name}>
            {payload.file_name}
          </span>
          {payload.line_count !== null &&
            ` (${payload.line_count.toLocaleString("en-US")} ${tr("行", "lines", "行")}${payload.encoding_label ? ` · ${payload.encoding_label}` : ""})`}
        </span>
        {isMd && (
          <span className="flex overflow-hidden rounded border border-slate-200">
            <button type="button" aria-pressed={preview} className={`px-1.5 ${preview ? "bg-slate-200" : ""}`} onClick={() => setPreview(true)}>
              {tr("排版", "Preview", "プレビュー")}
            </button>
            <button type="button" aria-pressed={!preview} className={`px-1.5 ${!preview ? "bg-slate-200" : ""}`} onClick={() => setPreview(false)}>
              {tr("源码", "Source", "ソース")}
            </button>
          </span>
        )}
        {!showMd && (
          <button type="button" aria-pressed={wrap} onClick={() => setWrap((w) => !w)}>
            {tr("自动换行", "Wrap", "折り返し")}
          </button>
        )}
        <button
          type="button"
          onClick={() => {
            void navigator.clipboard?.writeText(text).then(() => {
              setCopied(true);
              setTimeout(() => setCopied(false), 1200);
            });
          }}
        >
          {copied ? tr("已复制", "Copied", "コピーしました") : tr("复制", "Copy", "コピー")}
        </button>
        <button type="button" className="flex items-center gap-1" onClick={onOpenExternal}>
          <ExternalLink size={13} aria-hidden />
          {tr("外部打开", "Open", "外部で開く")}
        </button>
      </div>
      <div ref={paneRef} className="min-h-0 flex-1 overflow-auto p-3" style={{ fontSize: size }}>
        {showMd ? (
          <div className="mx-auto max-w-[840px] rounded bg-white p-6 text-slate-900 shadow-md" data-user-text="">
            <Markdown text={text} />
          </div>
        ) : (
          <table className={`w-full bg-white text-slate-900 ${mono ? "font-mono" : ""}`} data-user-text="">
            <tbody>
              {lines.map((line, i) => (
                <tr key={i}>
                  <td className="w-12 select-none pr-2 text-right align-top text-slate-400">{i + 1}</td>
                  <td className={wrap ? "whitespace-pre-wrap break-words" : "whitespace-pre"}>
                    {line === "" ? "\u00a0" : <Marked text={line} term={highlightTerm} />}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
