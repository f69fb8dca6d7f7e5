// A spreadsheet original as a grid: column letters and row numbers stick to
// the edges, the header row can be frozen, rows are filtered and marked, and
// large sheets render only the rows in view (plus an overscan) between two
// spacers so that fifty thousand rows scroll like fifty.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Check, Copy, ExternalLink, Sheet, X } from "lucide-react";
import { useLanguage } from "../shared/language";
import type { NativeDocPayload } from "../shared/records";
import { Marked } from "./Marked";
import {
  cellName, clamp, columnCount, columnLetters, DEFAULT_COL_WIDTH, firstHitCell, firstRangeRow, isNumberCell, ROW_HEIGHT, ROW_NUMBER_WIDTH, rowWindow, sheetRangeOf, windowScrollTop,
} from "./native";

export interface SheetOriginalViewProps {
  payload: NativeDocPayload;
  pageNo: number;
  printedPageLabel: string | null;
  zoom: number;
  highlightTerm: string | null;
  onOpenExternal: () => void;
}

/** The index of the sheet a printed label names, or -1. */
function sheetIndexOf(sheets: readonly { name: string }[], label: string | null): number {
  const range = sheetRangeOf(label);
  return range ? sheets.findIndex((s) => s.name === range.sheet) : -1;
}

/** At most this many rows (a title line or two and the header) are pinned. */
const MAX_PINNED_ROWS = 4;

const EMPTY = { name: "", total_rows: 0, total_cols: 0, truncated: false, header_row_idx: 0, col_widths_px: [] as number[], rows: [] as string[][], merges: [] };

export function SheetOriginalView({ payload, pageNo, printedPageLabel, zoom, highlightTerm, onOpenExternal }: SheetOriginalViewProps) {
  const { tr } = useLanguage();
  const sheets = payload.sheets ?? [];
  // The sheet a label names is the first one drawn, so its rows are there to scroll to.
  const [active, setActive] = useState(() => Math.max(0, sheetIndexOf(sheets, printedPageLabel)));
  const [wrap, setWrap] = useState(false);
  const [freeze, setFreeze] = useState(true);
  const [filter, setFilter] = useState("");
  const [sel, setSel] = useState<{ row: number; col: number } | null>({ row: 0, col: 0 });
  const [widths, setWidths] = useState<Record<string, number>>({});
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(640);
  const [copied, setCopied] = useState(false);
  const gridRef = useRef<HTMLDivElement | null>(null);

  const idx = clamp(active, 0, Math.max(0, sheets.length - 1));
  const sheet = sheets[idx] ?? EMPTY;
  const range = sheetRangeOf(printedPageLabel);
  const rowCount = sheet.rows.length;
  // The pinned band holds the header row and the rows above it (a bank's
  // title line), in the sheet's order: pinning the header alone put row 2
  // above row 1. A header found further down is not pinned at all.
  const headerShown = freeze && rowCount > 1 && sheet.header_row_idx >= 0 && sheet.header_row_idx < Math.min(rowCount, MAX_PINNED_ROWS);
  const pinnedRows = headerShown ? Array.from({ length: sheet.header_row_idx + 1 }, (_, r) => r) : [];
  const cols = columnCount(sheet);
  const zCol = clamp(zoom, 0.75, 1.8);
  const rowH = Math.round(ROW_HEIGHT * clamp(zoom, 0.85, 1.5));
  const font = Math.round(12.5 * clamp(zoom, 0.8, 1.5));
  const colWidth = (c: number) => Math.round((widths[`${idx}:${c}`] ?? sheet.col_widths_px[c] ?? DEFAULT_COL_WIDTH) * zCol);

  const bodyRows = useMemo(() => {
    const needle = filter.trim().toLowerCase();
    const out: number[] = [];
    for (let r = 0; r < sheet.rows.length; r += 1) {
      if (headerShown && r <= sheet.header_row_idx) continue;
      if (needle && !sheet.rows[r].some((c) => c.toLowerCase().includes(needle))) continue;
      out.push(r);
    }
    return out;
  }, [sheet, filter, headerShown]);

  // A label's rows belong to the sheet it names; another sheet's rows of the same numbers are not it.
  const rangeHere = range !== null && range.sheet === sheet.name;
  const rangeFirst = rangeHere ? firstRangeRow(sheet.header_row_idx, rowCount, range.from) : -1;
  const rangeLast = rangeHere ? rangeFirst + (range.to - range.from) : -1;

  // A label naming a sheet of this workbook selects it.
  useEffect(() => {
    const i = sheetIndexOf(sheets, printedPageLabel);
    if (i >= 0) setActive(i);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [printedPageLabel, payload]);

  useEffect(() => {
    const grid = gridRef.current;
    if (!grid) return;
    // A search hit on the page's rows (or, for a page naming none, on the
    // sheet) is scrolled to a third down the grid and selected.
    const from = rangeHere ? rangeFirst : headerShown ? sheet.header_row_idx + 1 : 0;
    const hit = filter || (range && !rangeHere) ? null : firstHitCell(sheet.rows, highlightTerm, from, rangeHere ? rangeLast : undefined);
    const hitAt = hit ? bodyRows.indexOf(hit.row) : -1;
    if (hit && hitAt >= 0) {
      setSel(hit);
      grid.scrollTop = Math.max(0, hitAt * rowH - Math.round((grid.clientHeight || viewport) / 3));
      return;
    }
    if (pageNo <= 1 && (!range || range.from === 1)) {
      grid.scrollTop = 0;
      return;
    }
    // Runs again once the named sheet is the one drawn (a label may switch sheets).
    if (!rangeHere || filter) return;
    const at = bodyRows.indexOf(rangeFirst);
    if (at >= 0) grid.scrollTop = Math.max(0, at * rowH - 12);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pageNo, printedPageLabel, rangeHere, rowH, highlightTerm]);

  useEffect(() => {
    const grid = gridRef.current;
    if (!grid || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setViewport(grid.clientHeight || 640));
    ro.observe(grid);
    return () => ro.disconnect();
  }, []);

  const win = rowWindow(bodyRows.length, { wrap, scrollTop, viewport, rowHeight: rowH });
  const term = filter.trim() || highlightTerm;
  const selText = sel ? (sheet.rows[sel.row]?.[sel.col] ?? "") : "";

  const startResize = (c: number, e: ReactPointerEvent<HTMLSpanElement>) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const startW = widths[`${idx}:${c}`] ?? sheet.col_widths_px[c] ?? DEFAULT_COL_WIDTH;
    const body = document.body;
    const prev = [body.style.cursor, body.style.userSelect];
    body.style.cursor = "col-resize";
    body.style.userSelect = "none";
    const move = (ev: PointerEvent) => {
      const w = clamp(Math.round(startW + (ev.clientX - startX) / zCol), 60, 900);
      setWidths((m) => ({ ...m, [`${idx}:${c}`]: w }));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      [body.style.cursor, body.style.userSelect] = prev;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const colIdx = Array.from({ length: cols }, (_, c) => c);
  // Widths and the select handler keep their identity while scrolling, so a
  // row that stays in the window is not rendered again.
  const widthList = useMemo(() => Array.from({ length: cols }, (_, c) => colWidth(c)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cols, widths, idx, sheet, zCol]);
  const select = useCallback((row: number, col: number) => setSel({ row, col }), []);
  const cellProps = { widths: widthList, rowH, wrap, term, onSelect: select };

  const empty = cols === 0 || rowCount === 0;
  return (
    <div className="flex h-full min-h-0 flex-col" id="km-sheet-original" style={{ fontSize: font }}>
      <div className="flex h-[34px] shrink-0 items-center gap-2 border-b border-slate-200 px-2 text-xs">
        <Sheet size={14} aria-hidden />
        <span className="rounded bg-emerald-50 px-1 font-mono text-emerald-700">{payload.ext || "xlsx"}</span>
        <span className="w-12 shrink-0 font-mono" id="km-sheet-cell-name">{cellName(sel)}</span>
        <span className="font-mono italic text-slate-400">fx</span>
        <input readOnly value={selText} className="min-w-0 flex-1 rounded border border-slate-200 px-1" placeholder={tr("点击任意单元格查看完整无截断内容…", "Click any cell to inspect full text…", "セルをクリックすると全文を表示…")} />
        {selText !== "" && (
          <button
            type="button"
            title={tr("复制当前格完整内容", "Copy cell value", "セルの内容をコピー")}
            onClick={() => {
              void navigator.clipboard?.writeText(selText).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 1200);
              });
            }}
          >
            {copied ? <Check size={13} aria-hidden /> : <Copy size={13} aria-hidden />}
          </button>
        )}
        <span className="relative">
          <input
            value={filter}
            onChange={(e) => {
              setFilter(e.target.value);
              if (gridRef.current) gridRef.current.scrollTop = 0;
            }}
            className="w-32 rounded border border-slate-200 px-1"
            placeholder={tr("筛选本表…", "Filter rows…", "この表を絞り込み…")}
          />
          {filter && (
            <button type="button" className="absolute right-1 top-0.5" aria-label={tr("清除筛选", "Clear filter", "絞り込みを解除")} onClick={() => setFilter("")}>
              <X size={12} aria-hidden />
            </button>
          )}
        </span>
        {rowCount > 1 && (
          <button type="button" aria-pressed={freeze} className={freeze ? "text-[var(--km-accent)]" : ""} title={tr("冻结/取消冻结表头行", "Freeze header row", "見出し行を固定/解除")} onClick={() => setFreeze((f) => !f)}>
            <span className="hidden 2xl:inline">{tr("冻结表头", "Freeze", "見出し固定")}</span>
            <span className="2xl:hidden">❄</span>
          </button>
        )}
        <button type="button" aria-pressed={wrap} title={tr("切换「单行完整展开（横向滚动）」与「单元格内自动换行」", "Toggle single-line cells vs text wrapping", "1 行表示とセル内折り返しを切り替え")} onClick={() => setWrap((w) => !w)}>
          {wrap ? tr("已换行", "Wrap", "折り返し中") : tr("自动换行", "Wrap", "折り返し")}
        </button>
        <button type="button" className="flex items-center gap-1" title={tr("使用系统默认程序打开原文件", "Open original in the system's default app", "既定のアプリで原本を開く")} onClick={onOpenExternal}>
          <ExternalLink size={13} aria-hidden />
          {tr("外部打开", "Open", "外部で開く")}
        </button>
      </div>
      <div ref={gridRef} className="min-h-0 flex-1 overflow-auto bg-white text-slate-900" onScroll={(e) => setScrollTop(windowScrollTop(e.currentTarget.scrollTop, rowH))} id="km-sheet-grid">
        {empty ? (
          <div className="p-6 text-center text-slate-400">{tr("（空工作表）", "(Empty sheet)", "（空のシート）")}</div>
        ) : (
          <table className="border-separate border-spacing-0" style={{ tableLayout: "fixed" }}>
            <thead className="sticky top-0 z-10">
              <tr>
                <th className="sticky left-0 z-20 border-b border-r border-slate-200 bg-slate-50" style={{ width: ROW_NUMBER_WIDTH, minWidth: ROW_NUMBER_WIDTH }} />
                {colIdx.map((c) => (
                  <th key={c} className={`relative border-b border-r border-slate-200 bg-slate-50 text-center font-normal ${sel?.col === c ? "font-semibold text-indigo-700" : "text-slate-500"}`} style={{ width: colWidth(c), minWidth: colWidth(c) }}>
                    {columnLetters(c)}
                    <span className="absolute right-0 top-0 h-full w-1.5 cursor-col-resize" title={tr("拖拽调整列宽", "Drag to resize column", "ドラッグで列幅を変更")} onPointerDown={(e) => startResize(c, e)} />
                  </th>
                ))}
              </tr>
              {pinnedRows.map((r) => (
                <tr key={r}>
                  <th className="sticky left-0 z-20 border-b border-r border-slate-200 bg-slate-100 text-right text-slate-500" onClick={() => setSel({ row: r, col: 0 })}>
                    {r + 1}
                  </th>
                  <SheetCells r={r} cells={sheet.rows[r] ?? []} header={r === sheet.header_row_idx} pinned selCol={sel?.row === r ? sel.col : -1} {...cellProps} />
                </tr>
              ))}
            </thead>
            <tbody>
              {win.padTop > 0 && <tr aria-hidden><td colSpan={cols + 1} style={{ height: win.padTop, padding: 0 }} /></tr>}
              {bodyRows.slice(win.start, win.end).map((r) => {
                const inRange = r >= rangeFirst && r <= rangeLast;
                const rowSel = sel?.row === r;
                return <SheetRow key={r} r={r} cells={sheet.rows[r]} inRange={inRange} rowSelected={rowSel} selCol={rowSel ? sel!.col : -1} {...cellProps} />;
              })}
              {win.padBottom > 0 && <tr aria-hidden><td colSpan={cols + 1} style={{ height: win.padBottom, padding: 0 }} /></tr>}
            </tbody>
          </table>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-1 border-t border-slate-200 px-1 text-xs">
        <div className="flex min-w-0 flex-1 gap-1 overflow-x-auto">
          {sheets.map((s, i) => (
            <button
              key={i}
              type="button"
              className={`rounded-b px-2 py-0.5 ${i === idx ? "bg-white font-semibold text-emerald-700" : "text-slate-500"}`}
              onClick={() => {
                setActive(i);
                setSel({ row: 0, col: 0 });
                if (gridRef.current) gridRef.current.scrollTop = 0;
              }}
            >
              {s.name}
            </button>
          ))}
        </div>
        <span className="shrink-0 text-slate-500" id="km-sheet-status">
          {filter.trim() ? `${tr("命中", "Matched", "一致")} ${bodyRows.length.toLocaleString("en-US")} ${tr("行", "rows", "行")} · ` : ""}
          {`${sheet.total_rows.toLocaleString("en-US")} ${tr("行", "rows", "行")} × ${cols} ${tr("列", "cols", "列")}`}
          {/* A sheet longer than the preview keeps says so: its further rows
              are in the transcript, not in this grid. */}
          {sheet.truncated && (
            <span id="km-sheet-truncated" className="ml-1 text-amber-600">
              {tr(`· 仅显示前 ${sheet.rows.length.toLocaleString("en-US")} 行，其余行请看转录文本`, `· first ${sheet.rows.length.toLocaleString("en-US")} rows shown; the rest are in the transcript`, `· 先頭 ${sheet.rows.length.toLocaleString("en-US")} 行のみ表示、残りは文字起こしを参照`)}
            </span>
          )}
        </span>
        {payload.encoding_label && <span className="rounded bg-slate-100 px-1">{payload.encoding_label}</span>}
      </div>
    </div>
  );
}

interface CellsProps {
  r: number;
  cells: readonly string[];
  widths: readonly number[];
  rowH: number;
  wrap: boolean;
  term: string | null;
  selCol: number;
  header?: boolean;
  /** A row of the pinned band: opaque, so the rows scrolled under it do not show through. */
  pinned?: boolean;
  onSelect: (row: number, col: number) => void;
}

/** The cells of one sheet row, each marked, aligned and selectable. */
function SheetCells({ r, cells, widths, rowH, wrap, term, selCol, header = false, pinned = false, onSelect }: CellsProps) {
  const Tag = header ? "th" : "td";
  return (
    <>
      {widths.map((w, c) => {
        const v = cells[c] ?? "";
        return (
          <Tag
            key={c}
            title={v.length > 24 ? v : undefined}
            onClick={() => onSelect(r, c)}
            className={`border-b border-r border-slate-200 px-2 ${wrap ? "whitespace-pre-wrap break-all" : "truncate whitespace-nowrap"} ${isNumberCell(v) ? "text-right tabular-nums" : "text-left"} ${header ? "bg-slate-100 font-semibold" : pinned ? "bg-white" : ""} ${selCol === c ? "ring-2 ring-inset ring-indigo-500" : ""}`}
            style={{ width: w, maxWidth: w, height: wrap ? undefined : rowH }}
          >
            <Marked text={v} term={term} />
          </Tag>
        );
      })}
    </>
  );
}

/** One body row with its row number; unchanged rows are skipped when the window moves. */
const SheetRow = memo(function SheetRow({ inRange, rowSelected, ...p }: CellsProps & { inRange: boolean; rowSelected: boolean }) {
  return (
    <tr className={inRange ? "bg-indigo-50" : rowSelected ? "bg-sky-50" : ""} data-in-range={inRange ? "" : undefined}>
      <td className={`sticky left-0 border-b border-r border-slate-200 bg-slate-50 pr-1 text-right text-slate-500 ${inRange ? "border-l-4 border-l-indigo-500" : ""}`} onClick={() => p.onSelect(p.r, 0)}>
        {p.r + 1}
      </td>
      <SheetCells {...p} />
    </tr>
  );
});
