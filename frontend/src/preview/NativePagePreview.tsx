// A document page shown as its office or text original, for every viewer
// that meets such a page (the reader, the floating evidence preview, the
// court overlay's viewer): the original laid out in its own form at the
// viewer's page, zoom and search term, the page's transcript blocks standing
// in until (or unless) the original can be read. A double-click outside the
// preview's own controls asks the viewer to toggle its zoom.
import { fallbackBlocks } from "../reader/reader";
import { LaterView, lazyPart } from "../shared/later";
import type { DocumentPage } from "../shared/records";

// The office and text renderers (and Markdown) are fetched with the first original shown.
const NativeOriginalPreview = lazyPart(() => import("./NativeOriginalPreview"), "NativeOriginalPreview");

export interface NativePagePreviewProps {
  page: Pick<DocumentPage, "case_id" | "doc_id" | "seq_page_num" | "total_doc_pages" | "printed_page_label" | "blocks">;
  zoom: number;
  highlightTerm?: string | null;
  /** The viewer's zoom toggle; without it a double-click does nothing. */
  onToggleZoom?: () => void;
  /** Receives the scrolling element, for viewers that zoom with the wheel around the pointer. */
  viewport?: (el: HTMLDivElement | null) => void;
  id?: string;
}

export function NativePagePreview({ page, zoom, highlightTerm = null, onToggleZoom, viewport, id }: NativePagePreviewProps) {
  return (
    <div
      ref={viewport}
      className="h-full min-h-0"
      id={id}
      data-km-native-page=""
      onDoubleClick={(e) => {
        if (!onToggleZoom || (e.target as HTMLElement).closest?.("button, input, select, textarea")) return;
        onToggleZoom();
      }}
    >
      <LaterView>
      <NativeOriginalPreview
        caseId={page.case_id}
        docId={page.doc_id}
        pageNo={page.seq_page_num ?? 1}
        totalPages={page.total_doc_pages ?? 1}
        printedPageLabel={page.printed_page_label}
        zoom={zoom}
        highlightTerm={highlightTerm}
        fallbackMarkdownBlocks={fallbackBlocks(page.blocks)}
      />
      </LaterView>
    </div>
  );
}
