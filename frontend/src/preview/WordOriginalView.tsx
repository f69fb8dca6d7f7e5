// A Word original laid out as its printed pages, inside a shadow root so the
// document's own styles reach nothing else of the app. The renderer never runs the
// document's content: embedded HTML chunks stay unrendered, and after each
// rendering frames, scripts and links other than http, https, mailto and
// in-page anchors are removed, since the page can call every command.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { ExternalLink, FileText } from "lucide-react";
import { useLanguage } from "../shared/language";
import type { NativeDocPayload } from "../shared/records";
import { base64Bytes, DOCX_OPTIONS, pageFraction, sanitizeDocxStyles, sanitizeRenderedDocx, wordFit } from "./native";

// The pages' own frame, set inside the shadow root where the app's sheet does not reach.
const PAGE_CSS = `
.km-docx-wrapper { display: flex; flex-direction: column; align-items: center; gap: 16px; padding: 4px 0 24px; background: transparent; }
section.km-docx { background: #fff; box-shadow: 0 4px 18px rgb(15 23 42 / 0.08); outline: 1px solid rgb(100 116 139 / 0.28); border-radius: 4px; margin: 0; }
section.km-docx table { border-collapse: collapse; }
`;

/** Sizes each drawing frame measured while detached to the box of what it draws. */
function fitDrawings(body: HTMLElement) {
  for (const svg of Array.from(body.querySelectorAll("svg"))) {
    if (svg.getAttribute("width") !== "0" && svg.getAttribute("height") !== "0") continue;
    const shape = svg.firstElementChild;
    if (!(shape instanceof SVGGraphicsElement) || typeof shape.getBBox !== "function") continue;
    const bb = shape.getBBox();
    if (bb.width <= 0 && bb.height <= 0) continue;
    svg.setAttribute("width", `${Math.ceil(bb.x + bb.width)}`);
    svg.setAttribute("height", `${Math.ceil(bb.y + bb.height)}`);
  }
}

export interface WordOriginalViewProps {
  payload: NativeDocPayload;
  pageNo: number;
  totalPages: number;
  zoom: number;
  onOpenExternal: () => void;
}

export function WordOriginalView({ payload, pageNo, totalPages, zoom, onOpenExternal }: WordOriginalViewProps) {
  const { tr } = useLanguage();
  const paneRef = useRef<HTMLDivElement | null>(null);
  const hostRef = useRef<HTMLDivElement | null>(null);
  const bodyRef = useRef<HTMLDivElement | null>(null);
  const scaleRef = useRef(1);
  const [rendering, setRendering] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [rendered, setRendered] = useState(0);
  const [paneWidth, setPaneWidth] = useState(820);
  const b64 = payload.docx_base64 ?? "";

  // A layout effect, so the rendering starts in the commit that shows the
  // new document rather than in a task after the next painted frame.
  useLayoutEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    // The document's style sheet is its own text, so it only ever applies
    // inside this shadow root; the rendering happens detached, is cleaned,
    // and only then is attached.
    const shadow = host.shadowRoot ?? host.attachShadow({ mode: "open" });
    let live = true;
    shadow.replaceChildren();
    bodyRef.current = null;
    setError(null);
    setRendering(true);
    (async () => {
      const { renderAsync } = await import("docx-preview");
      const body = document.createElement("div");
      const style = document.createElement("div");
      await renderAsync(base64Bytes(b64), body, style, DOCX_OPTIONS);
      sanitizeRenderedDocx(body);
      sanitizeRenderedDocx(style);
      sanitizeDocxStyles(style);
      return { body, style };
    })()
      .then(({ body, style }) => {
        if (!live) return;
        body.style.transformOrigin = "top center";
        body.style.transform = `scale(${scaleRef.current})`;
        const frame = document.createElement("style");
        frame.textContent = PAGE_CSS;
        // After the document's own sheet, so the frame's rules win over its wrapper defaults.
        shadow.replaceChildren(style, frame, body);
        bodyRef.current = body;
        // Older drawings are sized from their laid-out box, which a detached
        // rendering may have measured as nothing: measure them again attached.
        requestAnimationFrame(() => {
          if (live) fitDrawings(body);
        });
        // Committed at once, so the frame that lays the pages out is also the
        // one without the status line: one layout, not a second one a frame on.
        flushSync(() => {
          setRendered((n) => n + 1);
          setRendering(false);
        });
      })
      .catch((e: unknown) => {
        if (live) setError(e instanceof Error ? e.message : String(e));
      })
      .finally(() => {
        if (live) setRendering(false);
      });
    return () => {
      live = false;
    };
  }, [b64]);

  useEffect(() => {
    const el = paneRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setPaneWidth(el.clientWidth || 820));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const pane = paneRef.current;
    const body = bodyRef.current;
    if (!pane || !body || rendered === 0) return;
    if (pageNo <= 1) {
      pane.scrollTo?.({ top: 0, behavior: "smooth" });
      return;
    }
    const pages = body.querySelectorAll<HTMLElement>("section.km-docx");
    if (pages.length >= pageNo) {
      pages[pageNo - 1].scrollIntoView?.({ behavior: "smooth", block: "start" });
    } else if (totalPages > 1) {
      pane.scrollTo?.({ top: pageFraction(pageNo, totalPages) * pane.scrollHeight, behavior: "smooth" });
    }
  }, [pageNo, totalPages, rendered]);

  const scale = wordFit(paneWidth, zoom);
  scaleRef.current = scale;
  useEffect(() => {
    if (bodyRef.current) bodyRef.current.style.transform = `scale(${scale})`;
  }, [scale, rendered]);
  return (
    <div className="flex h-full min-h-0 flex-col" id="km-word-original">
      <div className="flex h-7 shrink-0 items-center gap-2 border-b border-slate-200 px-2 text-xs text-[var(--km-text-secondary)]">
        <FileText size={14} aria-hidden />
        <span className="rounded bg-slate-100 px-1 font-mono">docx</span>
        <span className="min-w-0 flex-1 truncate">
          <span data-user-text="" title={payload.file_name}>
            {payload.file_name}
          </span>
        </span>
        <button type="button" className="flex items-center gap-1 hover:text-[var(--km-accent)]" title={tr("使用系统默认程序打开原文件", "Open original in the system's default app", "既定のアプリで原本を開く")} onClick={onOpenExternal}>
          <ExternalLink size={13} aria-hidden />
          {tr("外部打开", "Open App", "外部で開く")}
        </button>
      </div>
      {error && (
        <div className="m-2 rounded border border-red-300 bg-red-50 p-2 text-xs text-red-700" role="alert">
          {error}
        </div>
      )}
      {rendering && (
        <div className="p-3 text-xs text-[var(--km-text-secondary)]" role="status">
          {tr("正在排版 Word 原生页面…", "Rendering native Word layout…", "Word のレイアウトを描画中…")}
        </div>
      )}
      <div ref={paneRef} className="km-docx-pane min-h-0 flex-1 overflow-auto">
        <div ref={hostRef} className="km-docx-host" data-user-text="" />
      </div>
    </div>
  );
}
