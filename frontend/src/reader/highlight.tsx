// Doubtful readings and search hits inside rendered transcripts: markers
// become amber chips with a warning icon, hits are marked yellow. Both are
// React text nodes, never HTML, so a block's text cannot add markup.
import { Children, cloneElement, isValidElement, type ReactElement, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import type { Components } from "react-markdown";
import { splitUncertainty } from "./viewer";

const UNCERTAIN_TIP = ["VLM 标记为无法辨认或存疑，请结合左侧原件扫描图人工复核", "Marked illegible or doubtful by the VLM: check it against the scan on the left", "VLM が判読不能・疑義ありと示した箇所です。左の原本スキャンと照合してください"] as const;

type Tr = (zh: string, en: string, ja: string) => string;

/** `text` with its uncertainty markers as chips and the search term marked. */
export function highlightWithUncertainty(text: string, term: string | null | undefined, tr: Tr): ReactNode[] {
  return splitUncertainty(text, term).map((p, i) => {
    if (p.kind === "text") return p.text;
    if (p.kind === "hit") {
      return (
        <mark key={i} className="rounded-sm bg-yellow-200 px-0.5 text-inherit dark:bg-yellow-600/60" data-km-hit="">
          {p.text}
        </mark>
      );
    }
    return (
      <span
        key={i}
        className="mx-0.5 inline-flex items-center gap-0.5 rounded border border-amber-300 bg-amber-100 px-1 text-[0.85em] text-amber-900 dark:border-amber-700 dark:bg-amber-900/40 dark:text-amber-100"
        title={tr(...UNCERTAIN_TIP)}
        data-km-uncertain=""
      >
        <TriangleAlert size={12} aria-hidden="true" focusable="false" />
        {p.text}
      </span>
    );
  });
}

/** Walks rendered children: every text run is highlighted, elements keep their props with highlighted children. */
export function highlightChildren(children: ReactNode, term: string | null | undefined, tr: Tr): ReactNode {
  return Children.map(children, (c) => {
    if (typeof c === "string") return highlightWithUncertainty(c, term, tr);
    if (isValidElement(c)) {
      const el = c as ReactElement<{ children?: ReactNode; "data-km-uncertain"?: string; "data-km-hit"?: string }>;
      // Components (a nested paragraph) mark their own text; chips and marks are done.
      if (typeof el.type !== "string" || el.props.children === undefined) return el;
      if (el.props["data-km-uncertain"] !== undefined || el.props["data-km-hit"] !== undefined) return el;
      return cloneElement(el, undefined, highlightChildren(el.props.children, term, tr));
    }
    return c;
  });
}

// A table is as wide as its cells need (and at least the pane), scrolling
// sideways when wider. A cell is padded and at most 16 characters wide; its
// text wraps where words end (Chinese runs are not cut between characters),
// an overlong run only where it must.
const TABLE_CLASS = "w-max min-w-full border-collapse";
const CELL_CLASS = "max-w-[16em] border border-[var(--km-border)] px-2 py-1 text-left align-top break-keep wrap-anywhere";

/** Markdown parts whose paragraphs, list items, cells and quotations show their children through `transform`; tables scroll sideways. */
export function markdownTextComponents(transform: (children: ReactNode) => ReactNode): Components {
  const wrap =
    <T extends "p" | "li" | "td" | "th" | "blockquote">(Tag: T, className?: string) =>
    // eslint-disable-next-line @typescript-eslint/no-unused-vars
    ({ node, children, ...rest }: { node?: unknown; children?: ReactNode } & Record<string, unknown>) => {
      const El = Tag as unknown as (p: Record<string, unknown>) => ReactElement;
      return (
        <El {...rest} className={className}>
          {transform(children)}
        </El>
      );
    };
  return {
    p: wrap("p"),
    li: wrap("li"),
    td: wrap("td", CELL_CLASS),
    th: wrap("th", `${CELL_CLASS} font-semibold`),
    blockquote: wrap("blockquote"),
    // eslint-disable-next-line @typescript-eslint/no-unused-vars
    table: ({ node, ...rest }) => (
      <div className="km-table-scroll overflow-x-auto">
        <table {...rest} className={TABLE_CLASS} />
      </div>
    ),
  } as Components;
}

/** The Markdown parts of a transcript block: highlighted paragraphs, list items, cells and quotations; tables scroll sideways. */
export function transcriptComponents(term: string | null | undefined, tr: Tr): Components {
  return markdownTextComponents((children) => highlightChildren(children, term, tr));
}
