// The relationship graph panel that closes the overview: three lanes of
// entity cards joined by curved, colour-coded arrows, a category filter, the
// spotlight, the relation ledger with page links, the not-drawable boxes and
// the HTML export (saved through the shell's save dialog, since the window
// refuses navigations such as a download link).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AlertTriangle, Download, Loader2, Network, RefreshCw, Tag } from "lucide-react";
import { saveTextFile } from "../backend/host";
import { useLanguage, type Tr } from "../shared/language";
import { failureText } from "../shared/ui/ErrorBox";
import { GRAPH_CATEGORIES, graphNodeBadge, practiceAreaProfile, type PracticeArea } from "../shared/vocab/legal";

/** A node's badge: its category's, an unknown category taking the badge of "other". */
function badgeOf(area: PracticeArea, category: string, lang: "zh" | "en" | "ja") {
  return graphNodeBadge(area, (GRAPH_CATEGORIES as readonly string[]).includes(category) ? category : "other", lang);
}
import { say } from "../shared/vocab/text";
import {
  assignLanes, categoryChips, drawnCategory, edgeCounts, graphFileName, graphHtml, groupEdges, isDrawable, pairKey, pillText,
  RELATION_CATEGORIES, relaxLabels, routeGroups, spotlight, visibleEdges, type Box, type DrawnGroup,
} from "./graph";
import type { CaseGraph, GraphNode, GraphReadiness } from "./profile";

export interface GraphPanelProps {
  caseId: string;
  caseName: string;
  caseNumber: string;
  area: PracticeArea;
  readiness: GraphReadiness | null;
  graph: CaseGraph | null;
  isStale: boolean;
  generating: boolean;
  error: string | null;
  llmReady: boolean;
  /** The generate button's tooltip: null for the default text. */
  llmTooltip: string | null;
  onGenerate: (force: boolean) => void;
  onJump: (docId: string, page: number) => void;
}

const btn = "inline-flex items-center gap-1.5 rounded-md border border-[var(--km-border)] px-2.5 py-1 text-xs hover:bg-[var(--km-accent-soft)] disabled:cursor-not-allowed disabled:opacity-50";

export function GraphPanel(p: GraphPanelProps) {
  const { tr, lang } = useLanguage();
  const g = isDrawable(p.graph) ? p.graph : null;
  const profile = practiceAreaProfile(p.area, lang);
  const [filter, setFilter] = useState("all");
  const [selectedGroup, setSelectedGroup] = useState<string | null>(null);
  const [hoverGroup, setHoverGroup] = useState<string | null>(null);
  const [selectedRow, setSelectedRow] = useState<number | null>(null);
  const [selectedNode, setSelectedNode] = useState<string | null>(null);
  const [hoverNode, setHoverNode] = useState<string | null>(null);
  const [labelsOn, setLabelsOn] = useState(true);
  const [drawn, setDrawn] = useState<DrawnGroup[]>([]);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [exportNote, setExportNote] = useState<string | null>(null);
  const canvas = useRef<HTMLDivElement>(null);
  const cards = useRef(new Map<string, HTMLDivElement>());

  // A new graph or another case clears the spotlight and the filter.
  const resetKey = `${p.caseId}|${p.graph?.updated_at ?? ""}`;
  useEffect(() => {
    setFilter("all");
    setSelectedGroup(null);
    setHoverGroup(null);
    setSelectedRow(null);
    setSelectedNode(null);
    setHoverNode(null);
    setExportNote(null);
  }, [resetKey]);

  const lanes = useMemo(() => (g ? assignLanes(g.nodes, g.edges) : null), [g]);
  const visible = useMemo(() => (g ? visibleEdges(g.edges, filter) : []), [g, filter]);
  const groups = useMemo(() => groupEdges(visible), [visible]);
  const counts = useMemo(() => edgeCounts(visible), [visible]);

  const route = useCallback(() => {
    const c = canvas.current;
    if (!g || !lanes || !c) return setDrawn([]);
    const w = c.scrollWidth;
    const h = c.scrollHeight;
    if (w === 0 || h === 0) return;
    const origin = c.getBoundingClientRect();
    const boxes = new Map<string, Box>();
    cards.current.forEach((el, id) => {
      const r = el.getBoundingClientRect();
      boxes.set(id, { x: r.left - origin.left + c.scrollLeft, y: r.top - origin.top + c.scrollTop, w: r.width, h: r.height });
    });
    setSize({ w, h });
    setDrawn(relaxLabels(routeGroups(groups, lanes.zones, boxes), [...boxes.values()], h));
  }, [g, lanes, groups]);

  useLayoutEffect(() => {
    route();
  }, [route]);
  useEffect(() => {
    const c = canvas.current;
    if (!c || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => route());
    ro.observe(c);
    return () => ro.disconnect();
  }, [route, g]);

  const activeGroup = hoverGroup ?? selectedGroup;
  const activeNode = hoverNode ?? selectedNode;
  const spot = spotlight(groups, activeGroup, activeNode);
  const labels = new Map((g?.nodes ?? []).map((n) => [n.id, n.label || n.id]));
  const clearAll = () => {
    setSelectedGroup(null);
    setSelectedRow(null);
    setSelectedNode(null);
  };
  const selectNode = (id: string) => {
    setSelectedNode((s) => (s === id ? null : id));
    setSelectedGroup(null);
    setSelectedRow(null);
  };

  const exportHtml = () => {
    if (!g) return;
    const html = graphHtml(g, p.caseName, p.caseNumber, {
      title: tr("案件关系图谱", "Relation Graph", "案件相関図"),
      brand: tr("kESTRELmOUND / 隼丘 · 证据锚定关系图谱", "kESTRELmOUND · Evidence Relation Graph", "kESTRELmOUND / ケストレルマウンド · 証拠相関図"),
      stats: tr(`节点 ${g.nodes.length} · 关系 ${g.edges.length} · 质量 ${g.quality_score}/100`, `Nodes ${g.nodes.length} · Edges ${g.edges.length} · Score ${g.quality_score}/100`, `ノード ${g.nodes.length} · 関係 ${g.edges.length} · 品質 ${g.quality_score}/100`),
      topLane: profile.graphLanes.topLane,
      leftLane: profile.graphLanes.leftLane,
      rightLane: profile.graphLanes.rightLane,
      badge: (c) => {
        const b = badgeOf(p.area, c, lang);
        return { text: b.badge, accent: b.accent };
      },
    });
    setExportNote(null);
    saveTextFile({ defaultPath: graphFileName(p.caseName), filters: [{ name: "HTML", extensions: ["html"] }] }, html).then(
      (path) => path && setExportNote(tr(`已导出：${path}`, `Exported: ${path}`, `書き出しました：${path}`)),
      (e) => setExportNote(tr(`导出失败：${failureText(e)}`, `Export failed: ${failureText(e)}`, `書き出しに失敗しました：${failureText(e)}`)),
    );
  };

  const generateLabel = p.generating
    ? tr("语义梳理与核验中…", "Generating…", "生成中…")
    : g
      ? tr("重新绘制", "Regenerate", "再描画")
      : tr("语义生成关系图", "Generate Graph", "相関図を生成");
  const generateTip = p.llmReady ? (p.llmTooltip ?? tr("基于卷宗证据语义生成案件人物与法律关系图", "Generate case entity & legal relationship graph from dossier", "記録の証拠から案件の人物と法律関係の図を生成")) : (p.llmTooltip ?? "");

  const spotEdges = selectedGroup
    ? (groups.find((x) => x.key === selectedGroup)?.edges ?? [])
    : selectedRow !== null
      ? visible.filter((v) => v.index === selectedRow)
      : [];

  return (
    <section className="rounded-xl border border-[var(--km-border)] bg-[var(--km-surface)] p-5" id="km-graph">
      <div className="flex flex-wrap items-start gap-2">
        <div className="min-w-0 flex-1">
          <h3 className="flex flex-wrap items-center gap-2 text-sm font-semibold">
            <Network size={15} aria-hidden="true" />
            {p.area === "non_litigation" ? tr("交易架构与主体关系图谱", "Transaction & Entity Relation Graph", "取引構造と関係者の相関図") : tr("案件主体与法律关系图谱", "Case Party & Legal Relation Graph", "案件の関係者と法律関係の相関図")}
            {g && <span className="rounded bg-[var(--km-accent-soft)] px-1.5 py-0.5 text-[11px] font-normal">{tr(`质量评分 ${g.quality_score}/100`, `Quality ${g.quality_score}/100`, `品質スコア ${g.quality_score}/100`)}</span>}
            {g && p.isStale && <span className="rounded bg-amber-100 px-1.5 py-0.5 text-[11px] font-normal text-amber-800 dark:bg-amber-950 dark:text-amber-200" id="km-graph-stale">{tr("卷宗已更新 · 建议重绘", "Dossier updated · Refresh suggested", "記録が更新されました · 再描画を推奨")}</span>}
          </h3>
          <p className="mt-0.5 text-xs text-[var(--km-text-secondary)]">{tr("基于卷宗语义理解与原卷页码锚定构建；材料杂乱或事实缺失时将自动暂缓绘图，确保严谨质量", "Evidence-anchored entity topology; automatically defers rendering if core facts are incomplete", "記録の理解と原本の頁に基づいて構築。資料が乱雑または事実が欠けるときは自動で描画を保留します")}</p>
        </div>
        <div className="flex gap-2">
          {g && (
            <>
              <button type="button" className={btn} aria-pressed={labelsOn} onClick={() => setLabelsOn((v) => !v)}>
                <Tag size={13} aria-hidden="true" />
                {labelsOn ? tr("标签常显", "All Labels", "ラベル常時表示") : tr("极简连线", "Minimal", "線のみ")}
              </button>
              <button type="button" className={btn} onClick={exportHtml} id="km-graph-export">
                <Download size={13} aria-hidden="true" />
                {tr("导出 HTML", "Export HTML", "HTML を書き出す")}
              </button>
            </>
          )}
          <button type="button" className={btn} disabled={p.generating || !p.llmReady} title={generateTip} onClick={() => p.onGenerate(false)} id="km-graph-generate">
            {p.generating ? <Loader2 size={13} className="animate-spin" aria-hidden="true" /> : <RefreshCw size={13} aria-hidden="true" />}
            {generateLabel}
          </button>
        </div>
      </div>
      {p.error !== null && (
        <div className="mt-2 break-all text-xs text-rose-700 dark:text-rose-300" role="alert">
          {tr("关系图生成失败：", "Graph generation failed: ", "相関図の生成に失敗しました：")}
          {p.error}
        </div>
      )}
      {exportNote !== null && <div className="mt-2 break-all text-xs text-[var(--km-text-secondary)]" role="status" id="km-graph-export-note">{exportNote}</div>}

      {g && lanes ? (
        <>
          {g.summary && (
            <p className="mt-3 text-xs">
              <b>{tr("核心脉络：", "Summary: ", "要点：")}</b>
              <span data-user-text="">{g.summary}</span>
            </p>
          )}
          <div className="mt-2 flex flex-wrap gap-1" id="km-graph-filters">
            <button type="button" className={`${btn} ${filter === "all" ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`} aria-pressed={filter === "all"} onClick={() => setFilter("all")}>
              {tr("全部", "All", "すべて")} {g.edges.length}
            </button>
            {categoryChips(g.edges).map(({ category, count }) => {
              const c = RELATION_CATEGORIES[drawnCategory({ category })];
              return (
                <button key={category} type="button" data-category={category} aria-pressed={filter === category} className={`${btn} ${filter === category ? "bg-[var(--km-accent-soft)] font-semibold" : ""}`} onClick={() => setFilter((f) => (f === category ? "all" : category))}>
                  <span className="inline-block h-2 w-2 rounded-full" style={{ background: c.colour }} />
                  {say(c.label, lang)} {count}
                </button>
              );
            })}
          </div>
          <div className="mt-2 overflow-x-auto">
            <div ref={canvas} className="relative min-w-[840px] px-[80px] py-[28px]" id="km-graph-canvas" onClick={(e) => e.target === e.currentTarget && clearAll()}
              style={{ backgroundImage: "radial-gradient(circle, var(--km-border-strong) 0.75px, transparent 0.75px)", backgroundSize: "18px 18px" }}>
              {lanes.top.length > 0 && (
                <div className="mb-[48px] flex flex-wrap justify-center gap-[32px]">
                  {lanes.top.map((n) => <Card key={n.id} n={n} narrow {...cardProps(n)} />)}
                </div>
              )}
              <div className="flex justify-between gap-[260px]">
                {(["left", "right"] as const).map((side) => (
                  <div key={side} className="flex w-[240px] min-w-[220px] max-w-[260px] flex-col gap-[16px]">
                    <div className={`text-[11px] font-semibold ${side === "left" ? "text-[var(--km-ok)]" : "text-[var(--km-seal)]"}`}>
                      {side === "left" ? profile.graphLanes.leftLane : profile.graphLanes.rightLane} ({lanes[side].length})
                    </div>
                    {lanes[side].map((n) => <Card key={n.id} n={n} {...cardProps(n)} />)}
                  </div>
                ))}
              </div>
              <svg className="pointer-events-none absolute left-0 top-0" width={size.w} height={size.h} aria-hidden="true">
                <defs>
                  {(Object.keys(RELATION_CATEGORIES) as (keyof typeof RELATION_CATEGORIES)[]).map((k) => (
                    <marker key={k} id={`km-arrow-${k}`} viewBox="0 0 10 10" refX="8.5" refY="5" markerWidth="6.5" markerHeight="6.5" orient="auto-start-reverse">
                      <path d="M 0 0 L 10 5 L 0 10 z" fill={RELATION_CATEGORIES[k].colour} />
                    </marker>
                  ))}
                </defs>
                {drawn.map((d) => {
                  const group = groups.find((x) => x.key === d.key);
                  const active = activeGroup === d.key;
                  const lit = !spot.any || spot.groups.has(d.key);
                  return (
                    <path key={d.key} d={d.path} fill="none" stroke={d.colour} strokeWidth={active ? 2.4 : lit ? 1.6 : 1.1} opacity={active ? 0.96 : lit ? 0.65 : 0.14}
                      strokeDasharray={d.category === "agency" ? "4 3" : undefined} markerEnd={`url(#km-arrow-${d.category})`}
                      markerStart={group?.bidirectional ? `url(#km-arrow-${d.category})` : undefined} style={{ transition: "stroke-width 150ms, opacity 150ms" }} data-group={d.key} />
                  );
                })}
              </svg>
              {drawn.map((d) => {
                const group = groups.find((x) => x.key === d.key);
                if (!group) return null;
                const lit = !spot.any || spot.groups.has(d.key);
                const on = selectedGroup === d.key || hoverGroup === d.key;
                if (!labelsOn && !(spot.any && lit) && !on) return null;
                return (
                  <button key={d.key} type="button" data-pill={d.key}
                    className="absolute max-w-[196px] -translate-x-1/2 -translate-y-1/2 truncate rounded-full border px-2 py-0.5 text-[11px]"
                    style={{ left: d.label.x, top: d.label.y, background: on ? d.colour : "var(--km-surface)", color: on ? "#fff" : d.colour, borderColor: on ? d.colour : `${d.colour}55`, opacity: lit ? 1 : 0.16 }}
                    title={group.edges.map((x) => x.edge.relation).join("；")}
                    onMouseEnter={() => setHoverGroup(d.key)} onMouseLeave={() => setHoverGroup(null)}
                    onClick={() => { setSelectedGroup((s) => (s === d.key ? null : d.key)); setSelectedNode(null); setSelectedRow(null); }}>
                    <span data-user-text="">{pillText(group)}</span>
                  </button>
                );
              })}
            </div>
          </div>
          <div className="mt-2 flex items-center gap-2 text-[11px] text-[var(--km-text-muted)]">
            <span>{tr("点击或悬停任意主体卡片或连线标签可聚焦其上下游；同对主体多条关系已自动合并（+N），点击可展开全部证据出处", "Click or hover any entity card or edge pill to spotlight its connections and inspect cited source pages", "関係者カードや線のラベルをクリック・ホバーすると前後の関係を強調します。同じ組の複数の関係は（+N）にまとめ、クリックで出典を展開します")}</span>
            {spot.any && <button type="button" className={btn} onClick={() => { clearAll(); setHoverGroup(null); setHoverNode(null); }}>{tr("清除聚焦", "Clear Spotlight", "強調を解除")}</button>}
          </div>
          {spotEdges.length > 0 && (
            <div className="mt-2 flex flex-col gap-1.5 rounded-md border border-[var(--km-border)] p-2 text-xs" id="km-graph-spot">
              {spotEdges.map(({ edge, index }) => {
                const c = RELATION_CATEGORIES[drawnCategory(edge)];
                return (
                  <div key={index} className="flex flex-wrap items-center gap-1.5">
                    <b data-user-text="">{labels.get(edge.source) ?? edge.source}</b>→
                    <span className="rounded-full px-2 py-0.5" style={{ background: c.pill, color: c.colour }} data-user-text="">{edge.relation}{edge.amount_yuan ? ` · ${edge.amount_yuan}` : ""}</span>→
                    <b data-user-text="">{labels.get(edge.target) ?? edge.target}</b>
                    {edge.evidence_note && <span>{tr("原卷依据：", "Evidence: ", "原本の根拠：")}<span data-user-text="">{edge.evidence_note}</span></span>}
                    {edge.doc_id && <button type="button" className={btn} onClick={() => p.onJump(edge.doc_id!, edge.page_no ?? 1)}><span data-user-text="">{Array.from(edge.doc_title).slice(0, 14).join("")}</span> P{edge.page_no ?? 1}</button>}
                  </div>
                );
              })}
            </div>
          )}
          <div className="mt-4" id="km-graph-ledger">
            <div className="text-xs font-semibold">{tr(`关系脉络明细与原卷出处（${visible.length} 条）`, `Relation Ledger & Source Citations (${visible.length})`, `関係の明細と原本の出典（${visible.length} 件）`)}</div>
            <div className="text-[11px] text-[var(--km-text-muted)]">{tr("点击行可联动高亮上方连线", "Click a row to highlight edge above", "行をクリックすると上の線を強調します")}</div>
            <ul className="mt-1.5 flex flex-col">
              {visible.map(({ edge, index }) => {
                const key = pairKey(edge.source, edge.target);
                const c = RELATION_CATEGORIES[drawnCategory(edge)];
                const on = selectedRow === index || selectedGroup === key;
                return (
                  <li key={index} data-edge-row={index} className={`flex cursor-pointer items-center gap-1.5 rounded px-2 py-1 text-xs ${on ? "bg-[var(--km-accent-soft)]" : "hover:bg-[var(--km-accent-soft)]"}`}
                    onMouseEnter={() => setHoverGroup(key)} onMouseLeave={() => setHoverGroup(null)}
                    onClick={() => { setSelectedNode(null); setSelectedGroup((s) => (s === key ? null : key)); setSelectedRow((r) => (r === index ? null : index)); }}>
                    <span className="inline-block h-2 w-2 shrink-0 rounded-full" style={{ background: c.colour }} />
                    <span data-user-text="">{labels.get(edge.source) ?? edge.source}</span>
                    <span className="rounded-full px-2 font-mono" style={{ background: c.pill, color: c.colour }} data-user-text="">{edge.relation}{edge.amount_yuan ? ` ${edge.amount_yuan}` : ""}</span>→
                    <span data-user-text="">{labels.get(edge.target) ?? edge.target}</span>
                    {edge.evidence_note && <span className="max-w-[320px] truncate text-[var(--km-text-muted)]" title={edge.evidence_note} data-user-text="">· {edge.evidence_note}</span>}
                    <span className="ml-auto">
                      {edge.doc_id ? (
                        <button type="button" className="text-indigo-700 hover:underline dark:text-indigo-300" onClick={(e) => { e.stopPropagation(); p.onJump(edge.doc_id!, edge.page_no ?? 1); }}>
                          <span data-user-text="">{edge.doc_title ? `${Array.from(edge.doc_title).slice(0, 10).join("")}… ` : ""}</span>P{edge.page_no ?? 1}
                        </button>
                      ) : "—"}
                    </span>
                  </li>
                );
              })}
            </ul>
          </div>
        </>
      ) : (
        <NotDrawn tr={tr} graph={p.graph} readiness={p.readiness} busy={p.generating || !p.llmReady} onForce={() => p.onGenerate(true)} />
      )}
    </section>
  );

  function cardProps(n: GraphNode) {
    const lit = !spot.any || spot.nodes.has(n.id);
    return {
      area: p.area,
      lang,
      count: counts.get(n.id) ?? 0,
      selected: selectedNode === n.id,
      lit,
      register: (el: HTMLDivElement | null) => {
        if (el) cards.current.set(n.id, el);
        else cards.current.delete(n.id);
      },
      onToggle: () => selectNode(n.id),
      onHover: (on: boolean) => setHoverNode(on ? n.id : null),
    };
  }
}

function Card(p: {
  n: GraphNode; narrow?: boolean; area: PracticeArea; lang: "zh" | "en" | "ja"; count: number; selected: boolean; lit: boolean;
  register: (el: HTMLDivElement | null) => void; onToggle: () => void; onHover: (on: boolean) => void;
}) {
  const b = badgeOf(p.area, p.n.category, p.lang);
  return (
    <div
      ref={p.register} role="button" tabIndex={0} data-node={p.n.id} aria-pressed={p.selected}
      className={`rounded-lg border border-[var(--km-border)] bg-[var(--km-surface)] px-3 py-2 text-xs ${p.narrow ? "w-[220px] min-w-[190px] max-w-[260px]" : ""}`}
      style={{ borderLeft: `3.5px solid ${b.accent}`, borderColor: p.selected ? b.accent : undefined, boxShadow: p.selected ? `0 0 0 3px ${b.accent}33` : undefined, opacity: p.lit ? 1 : 0.25 }}
      onClick={p.onToggle} onKeyDown={(e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); p.onToggle(); } }}
      onMouseEnter={() => p.onHover(true)} onMouseLeave={() => p.onHover(false)}
    >
      <div className="flex items-center gap-1.5">
        <span className="rounded px-1 text-[10px]" style={{ background: b.bg, color: b.fg }}>{b.badge}</span>
        {p.count > 0 && <span className="ml-auto text-[10px] text-[var(--km-text-muted)]">{p.count}</span>}
      </div>
      <div className="mt-1 font-semibold" data-user-text="">{p.n.label || p.n.id}</div>
      {p.n.subtitle && <div className="text-[11px] text-[var(--km-text-secondary)]" data-user-text="">{p.n.subtitle}</div>}
    </div>
  );
}

function NotDrawn(p: { tr: Tr; graph: CaseGraph | null; readiness: GraphReadiness | null; busy: boolean; onForce: () => void }) {
  const { tr, graph, readiness } = p;
  if (graph?.status === "insufficient_evidence")
    return (
      <div className="mt-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-xs text-amber-900 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-100" id="km-graph-deferred">
        <div className="flex items-center gap-1.5 font-semibold"><AlertTriangle size={14} aria-hidden="true" />{tr("暂缓绘制关系图（卷宗事实尚待核实与补全）", "Graph Deferred (Core Dossier Facts Incomplete)", "相関図の描画を保留（記録の事実の確認・補完待ち）")}</div>
        <p className="mt-1">{graph.summary ? <span data-user-text="">{graph.summary}</span> : tr("系统检测发现当前卷宗材料不够完整或主体关系尚不清晰，为避免强行绘图产生误导，已自动暂缓生成。", "Current materials lack clear entity links; deferred automatically to prevent speculative diagrams.", "現在の記録は資料が不十分か関係者の関係が不明確なため、誤解を招く図を避けて生成を自動で保留しました。")}</p>
        {graph.missing_info.length > 0 && <ul className="ml-4 mt-1 list-disc">{graph.missing_info.map((m, i) => <li key={i} data-user-text="">{m}</li>)}</ul>}
        <button type="button" className={`${btn} mt-2`} disabled={p.busy} onClick={p.onForce}>{tr("仍尝试由 AI 梳理", "Force Generate Anyway", "それでも AI で整理する")}</button>
      </div>
    );
  return (
    <div className="mt-3 flex flex-wrap gap-3 rounded-md border border-dashed border-[var(--km-border-strong)] p-3 text-xs" id="km-graph-empty">
      <div className="min-w-0 flex-1">
        {readiness && !readiness.can_generate ? (
          <>
            <div className="font-semibold">{tr("当前卷宗基础信息不足，暂不建议绘制关系图", "Insufficient baseline materials for relation graph", "記録の基礎情報が不足しているため、相関図の描画は推奨しません")}</div>
            <ul className="ml-4 mt-1 list-disc">{[...readiness.reasons, ...readiness.hints].map((m, i) => <li key={i} data-user-text="">{m}</li>)}</ul>
          </>
        ) : (
          <>
            <div className="font-semibold">{tr("尚未生成案件关系图谱", "Relation graph not generated yet", "案件の相関図はまだ生成されていません")}</div>
            <p className="mt-1 text-[var(--km-text-secondary)]">{tr("点击右上角「语义生成关系图」，系统将结合已识别的原被告、代理人、核心文书与资金流水生成直观的关系图谱。", "Click \"Generate Graph\" at the top right to build a graph from the identified parties, counsel, core documents and funds flow.", "右上の「相関図を生成」をクリックすると、判定済みの原告・被告、代理人、主要文書と資金の流れから相関図を生成します。")}</p>
          </>
        )}
      </div>
      {readiness && (
        <div className="rounded-md bg-[var(--km-accent-soft)] px-3 py-2" id="km-graph-readiness">
          <div>{tr("完备度评分：", "Readiness: ", "充足度：")}<b>{readiness.score} / 100</b></div>
          <div className="mt-0.5 text-[var(--km-text-secondary)]">{tr(`文书 ${readiness.doc_count} · 主体 ${readiness.person_count} · 核心书证 ${readiness.core_doc_count}`, `Docs ${readiness.doc_count} · Parties ${readiness.person_count} · Core ${readiness.core_doc_count}`, `文書 ${readiness.doc_count} · 関係者 ${readiness.person_count} · 主要書証 ${readiness.core_doc_count}`)}</div>
        </div>
      )}
    </div>
  );
}

