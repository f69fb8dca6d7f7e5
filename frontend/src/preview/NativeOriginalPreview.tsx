// An office or text original shown in its own form in place of a page image:
// read once through the back end, kept in the page's shared cache, and laid
// out by the renderer its kind calls for. Until the original is read (or when
// it cannot be) the page's transcript blocks stand in for it.
import { useEffect, useState } from "react";
import { backend } from "../shared/client";
import { useLanguage } from "../shared/language";
import { Markdown } from "../shared/Markdown";
import type { NativeDocPayload, PageBlock } from "../shared/records";
import { failureText } from "../shared/ui/ErrorBox";
import { clamp, previewCache, PreviewCache } from "./native";
import { SheetOriginalView } from "./SheetOriginalView";
import { TextOriginalView } from "./TextOriginalView";
import { WordOriginalView } from "./WordOriginalView";

export interface NativeOriginalPreviewProps {
  caseId: string;
  docId: string;
  pageNo: number;
  totalPages?: number;
  printedPageLabel?: string | null;
  zoom?: number;
  highlightTerm?: string | null;
  fallbackMarkdownBlocks?: readonly PageBlock[] | null;
}

export function NativeOriginalPreview({
  caseId, docId, pageNo, totalPages = 1, printedPageLabel = null, zoom = 1, highlightTerm = null, fallbackMarkdownBlocks = null,
}: NativeOriginalPreviewProps) {
  const { tr } = useLanguage();
  const key = PreviewCache.key(caseId, docId);
  const [shown, setShown] = useState<{ key: string; payload: NativeDocPayload } | null>(() => {
    const hit = previewCache.get(key);
    return hit ? { key, payload: hit } : null;
  });
  const [error, setError] = useState<{ key: string; text: string } | null>(null);

  useEffect(() => {
    const hit = previewCache.get(key);
    if (hit) {
      setShown({ key, payload: hit });
      setError(null);
      return;
    }
    let live = true;
    setError(null);
    backend.readDocNativeOriginal(caseId, docId).then(
      (p) => {
        previewCache.set(key, p);
        if (live) setShown({ key, payload: p });
      },
      (e: unknown) => {
        if (live) setError({ key, text: failureText(e) });
      },
    );
    return () => {
      live = false;
    };
  }, [caseId, docId, key]);

  const openExternal = () => {
    backend.openDocInSystemApp(caseId, docId).catch(() => undefined);
  };

  // The previous document stays on screen until the new one arrives; a failure for this one replaces it.
  const payload = error?.key === key ? null : (shown?.payload ?? null);
  if (!payload) {
    if (!error && !shown) {
      return (
        <div className="p-6 text-sm text-[var(--km-text-secondary)]" role="status" id="km-native-loading">
          {tr("正在加载原生电子原件…", "Loading native original…", "電子原本を読み込み中…")}
        </div>
      );
    }
    const blocks = fallbackMarkdownBlocks ?? [];
    if (blocks.length > 0) {
      const size = Math.round(13.5 * clamp(zoom, 0.75, 1.8));
      return (
        <div className="h-full overflow-auto p-4" id="km-native-fallback">
          <div className="mx-auto max-w-[820px] rounded bg-white p-6 text-slate-900 shadow-md" style={{ fontSize: size }} data-user-text="">
            {blocks.map((b) => (
              <Markdown key={b.block_id} text={b.content_markdown || b.content_text} />
            ))}
          </div>
        </div>
      );
    }
    return (
      <div className="p-6 text-sm text-red-700" role="alert" id="km-native-error">
        {error?.text || tr("无法读取电子原件", "Unable to read native file", "電子原本を読み込めません")}
      </div>
    );
  }
  // Keyed by the document: another workbook starts on its own first sheet,
  // with no filter, selection or widths carried over from the last one.
  const shownKey = shown?.key ?? key;
  if (payload.kind === "docx" && payload.docx_base64) {
    return <WordOriginalView key={shownKey} payload={payload} pageNo={pageNo} totalPages={totalPages} zoom={zoom} onOpenExternal={openExternal} />;
  }
  if (payload.kind === "spreadsheet" && payload.sheets) {
    return <SheetOriginalView key={shownKey} payload={payload} pageNo={pageNo} printedPageLabel={printedPageLabel} zoom={zoom} highlightTerm={highlightTerm} onOpenExternal={openExternal} />;
  }
  return <TextOriginalView key={shownKey} payload={payload} pageNo={pageNo} totalPages={totalPages} zoom={zoom} highlightTerm={highlightTerm} onOpenExternal={openExternal} />;
}
