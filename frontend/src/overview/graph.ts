// The relationship graph's rules as plain functions: whether a graph can be
// drawn, the three lanes, edge filtering and grouping by node pair, the
// choice of card sides, the curves and their label positions, the label
// relaxation, the spotlight, and the self-contained HTML export. Colours come
// only from the tables here, never from the graph the back end sent.
import { safeCaseStem } from "../shared/fileNames";
import type { CaseGraph, GraphEdge, GraphNode } from "./profile";

export type Zone = "left" | "right" | "top";
export type Side = "left" | "right" | "top" | "bottom";

export const RELATION_CATEGORIES = {
  litigation: { colour: "#C23B2B", pill: "var(--km-seal-bg)", label: ["诉讼争议", "Litigation", "訴訟争点"] },
  infringement: { colour: "#B83B2A", pill: "var(--km-seal-bg)", label: ["侵权行为", "Infringement", "侵害行為"] },
  money: { colour: "#266D4E", pill: "var(--km-ok-bg)", label: ["资金往来", "Funds Flow", "資金のやり取り"] },
  contract: { colour: "#383B42", pill: "var(--km-accent-soft)", label: ["合同 / 权利", "Contract / Rights", "契約・権利"] },
  agency: { colour: "#525866", pill: "var(--km-accent-soft)", label: ["委托代理", "Representation", "委任代理"] },
  corporate: { colour: "#9A6700", pill: "var(--km-warn-bg)", label: ["公司 / 运营", "Corporate", "会社・運営"] },
  other: { colour: "#6E737D", pill: "var(--km-accent-soft)", label: ["关联关系", "Related", "関連"] },
} as const;
export type RelationCategory = keyof typeof RELATION_CATEGORIES;

/** An edge's category for filtering and counting: a missing one is "other"; an unknown one keeps its name. */
export function edgeCategory(e: Pick<GraphEdge, "category">): string {
  const c = (e.category ?? "").trim();
  return c || "other";
}

/** The category an edge is drawn in: unknown ones are drawn as "other". */
export function drawnCategory(e: Pick<GraphEdge, "category">): RelationCategory {
  const c = edgeCategory(e);
  return Object.prototype.hasOwnProperty.call(RELATION_CATEGORIES, c) ? (c as RelationCategory) : "other";
}

export function isDrawable(g: CaseGraph | null | undefined): g is CaseGraph {
  return !!g && g.status === "ready" && g.ready && g.nodes.length >= 2 && g.edges.length >= 1;
}

const RANK: Record<string, number> = { plaintiff: 1, defendant: 1, court: 1, subject: 2, third_party: 3, other: 4, legal_rep: 5, agent: 6 };
const rank = (category: string) => RANK[category] ?? 9;

export interface Lanes {
  top: GraphNode[];
  left: GraphNode[];
  right: GraphNode[];
  zones: Map<string, Zone>;
}

/** The lanes: fixed ones by category, the rest by which fixed side holds more of their neighbours; each sorted by rank. */
export function assignLanes(nodes: readonly GraphNode[], edges: readonly Pick<GraphEdge, "source" | "target">[]): Lanes {
  const fixed = new Map<string, Zone>();
  for (const n of nodes) {
    if (n.category === "plaintiff") fixed.set(n.id, "left");
    else if (n.category === "defendant") fixed.set(n.id, "right");
    else if (n.category === "court" || n.category === "subject") fixed.set(n.id, "top");
  }
  const zones = new Map<string, Zone>(fixed);
  for (const n of nodes) {
    if (fixed.has(n.id)) continue;
    let L = 0;
    let R = 0;
    for (const e of edges) {
      const other = e.source === n.id ? e.target : e.target === n.id ? e.source : null;
      if (other === null || other === n.id) continue;
      const z = fixed.get(other);
      if (z === "left") L++;
      else if (z === "right") R++;
    }
    zones.set(n.id, R < L ? "left" : L < R ? "right" : "top");
  }
  const lane = (z: Zone) =>
    nodes
      .map((n, i) => ({ n, i }))
      .filter(({ n }) => zones.get(n.id) === z)
      .sort((a, b) => rank(a.n.category) - rank(b.n.category) || a.i - b.i)
      .map(({ n }) => n);
  return { top: lane("top"), left: lane("left"), right: lane("right"), zones };
}

export interface IndexedEdge {
  edge: GraphEdge;
  index: number;
}

/** The edges shown under the category filter, with their index in the graph. */
export function visibleEdges(edges: readonly GraphEdge[], filter: string): IndexedEdge[] {
  return edges.map((edge, index) => ({ edge, index })).filter(({ edge }) => filter === "all" || edgeCategory(edge) === filter);
}

export function pairKey(a: string, b: string): string {
  return a < b ? `${a}__${b}` : `${b}__${a}`;
}

export interface EdgeGroup {
  key: string;
  source: string;
  target: string;
  edges: IndexedEdge[];
  bidirectional: boolean;
}

/** The visible edges grouped by node pair, in order of first appearance; the first edge gives direction. */
export function groupEdges(visible: readonly IndexedEdge[]): EdgeGroup[] {
  const out: EdgeGroup[] = [];
  const byKey = new Map<string, EdgeGroup>();
  for (const ie of visible) {
    const key = pairKey(ie.edge.source, ie.edge.target);
    let g = byKey.get(key);
    if (!g) {
      g = { key, source: ie.edge.source, target: ie.edge.target, edges: [], bidirectional: false };
      byKey.set(key, g);
      out.push(g);
    }
    g.edges.push(ie);
    if (ie.edge.source === g.target && ie.edge.target === g.source && g.source !== g.target) g.bidirectional = true;
  }
  return out;
}

/** The sides of the two cards an edge group leaves and enters by. */
export function chooseSides(sourceZone: Zone | undefined, targetZone: Zone | undefined): [Side, Side] {
  const s = sourceZone ?? "left";
  const t = targetZone ?? "right";
  if (s === t) return [s, t];
  if (s === "top") return ["bottom", t === "left" ? "right" : "left"];
  if (t === "top") return [s === "left" ? "right" : "left", "bottom"];
  if (s === "left" && t === "right") return ["right", "left"];
  return ["left", "right"];
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Point {
  x: number;
  y: number;
}
export interface DrawnGroup {
  key: string;
  path: string;
  label: Point;
  colour: string;
  category: RelationCategory;
}

const r1 = (v: number) => Math.round(v * 10) / 10;

function anchorOn(box: Box, side: Side, fraction: number): Point {
  switch (side) {
    case "left":
      return { x: box.x, y: box.y + box.h * fraction };
    case "right":
      return { x: box.x + box.w, y: box.y + box.h * fraction };
    case "top":
      return { x: box.x + box.w * fraction, y: box.y };
    case "bottom":
      return { x: box.x + box.w * fraction, y: box.y + box.h };
  }
}

const outward = (side: Side) => (side === "right" ? 1 : -1);

/** The cubic curve from a to b for the sides chosen, and its label point. */
export function curve(a: Point, b: Point, sa: Side, sb: Side, slot: number): { path: string; label: Point } {
  const fmt = (p: Point[]) => `M ${r1(p[0].x)} ${r1(p[0].y)} C ${r1(p[1].x)} ${r1(p[1].y)}, ${r1(p[2].x)} ${r1(p[2].y)}, ${r1(p[3].x)} ${r1(p[3].y)}`;
  if (sa === sb && (sa === "left" || sa === "right")) {
    const reach = 54 + 20 * (slot % 3);
    const d = outward(sa) * reach;
    const pts = [a, { x: a.x + d, y: a.y }, { x: a.x + d, y: b.y }, b];
    return { path: fmt(pts), label: { x: r1(a.x + outward(sa) * 0.78 * reach), y: r1((a.y + b.y) / 2) } };
  }
  if (sa === "top" && sb === "top") {
    const y = Math.min(a.y, b.y) - 42;
    const pts = [a, { x: a.x, y }, { x: b.x, y }, b];
    return { path: fmt(pts), label: { x: r1((a.x + b.x) / 2), y: r1(y + 8) } };
  }
  if (sa === "bottom" || sb === "bottom") {
    const drop = Math.max(40, 0.55 * Math.abs(b.y - a.y));
    const c1 = sa === "bottom" ? { x: a.x, y: a.y + drop } : { x: a.x + (sa === "right" ? 80 : -80), y: a.y };
    const c2 = sb === "bottom" ? { x: b.x, y: b.y + drop } : { x: b.x + (sb === "right" ? 80 : -80), y: b.y };
    const pts = [a, c1, c2, b];
    const mid = {
      x: 0.125 * a.x + 0.375 * c1.x + 0.375 * c2.x + 0.125 * b.x,
      y: 0.125 * a.y + 0.375 * c1.y + 0.375 * c2.y + 0.125 * b.y,
    };
    return { path: fmt(pts), label: { x: r1(mid.x), y: r1(mid.y) } };
  }
  const bend = Math.max(70, Math.min(0.42 * Math.abs(b.x - a.x), 180));
  const pts = [a, { x: a.x + outward(sa) * bend, y: a.y }, { x: b.x + outward(sb) * bend, y: b.y }, b];
  return { path: fmt(pts), label: { x: r1((a.x + b.x) / 2), y: r1((a.y + b.y) / 2) } };
}

/** Every edge group whose two cards are measured, routed: sides shared in order, then the curve. */
export function routeGroups(groups: readonly EdgeGroup[], zones: ReadonlyMap<string, Zone>, boxes: ReadonlyMap<string, Box>): DrawnGroup[] {
  const plans = groups
    .filter((g) => boxes.has(g.source) && boxes.has(g.target))
    .map((g) => {
      const [sa, sb] = chooseSides(zones.get(g.source), zones.get(g.target));
      return { g, sa, sb };
    });
  // Who leaves each card's side, in edge group order.
  const users = new Map<string, string[]>();
  const use = (node: string, side: Side, key: string) => {
    const k = `${node}|${side}`;
    const list = users.get(k) ?? [];
    list.push(key);
    users.set(k, list);
  };
  for (const { g, sa, sb } of plans) {
    use(g.source, sa, g.key);
    use(g.target, sb, g.key);
  }
  const slotOf = (node: string, side: Side, key: string) => {
    const list = users.get(`${node}|${side}`)!;
    return { k: list.indexOf(key), n: list.length };
  };
  return plans.map(({ g, sa, sb }) => {
    const s = slotOf(g.source, sa, g.key);
    const t = slotOf(g.target, sb, g.key);
    const a = anchorOn(boxes.get(g.source)!, sa, (s.k + 1) / (s.n + 1));
    const b = anchorOn(boxes.get(g.target)!, sb, (t.k + 1) / (t.n + 1));
    const { path, label } = curve(a, b, sa, sb, s.k);
    const category = drawnCategory(g.edges[0].edge);
    return { key: g.key, path, label, colour: RELATION_CATEGORIES[category].colour, category };
  });
}

/** Eight rounds moving labels off the cards and apart from each other; returns the labels in order of y. */
export function relaxLabels(drawn: readonly DrawnGroup[], cards: readonly Box[], height: number): DrawnGroup[] {
  const out = drawn.map((d) => ({ ...d, label: { ...d.label } })).sort((a, b) => a.label.y - b.label.y);
  for (let round = 0; round < 8; round++) {
    for (const d of out) {
      for (const c of cards) {
        const l = d.label;
        const overlaps = l.x + 78 > c.x - 6 && l.x - 78 < c.x + c.w + 6 && l.y + 14 > c.y - 6 && l.y - 14 < c.y + c.h + 6;
        if (!overlaps) continue;
        if (l.y >= c.y + c.h / 2) l.y = c.y + c.h + 22;
        else l.y = Math.max(16, c.y - 22);
      }
    }
    for (let i = 0; i < out.length; i++) {
      for (let j = i + 1; j < out.length; j++) {
        const a = out[i].label;
        const b = out[j].label;
        const dy = Math.abs(a.y - b.y);
        if (Math.abs(a.x - b.x) < 146 && dy < 30) {
          const push = (30 - dy) / 2 + 1.5;
          a.y = Math.max(16, a.y - push);
          b.y = Math.min(height - 16, b.y + push);
        }
      }
    }
  }
  // A loop over the top lane starts above the canvas: its label is kept inside it.
  for (const d of out) d.label.y = Math.min(Math.max(d.label.y, 16), Math.max(16, height - 16));
  return out;
}

export interface Spotlight {
  any: boolean;
  nodes: Set<string>;
  groups: Set<string>;
}

/** What the spotlight lights: an active edge group and its two cards, or an active node, its edge groups and their far cards. */
export function spotlight(groups: readonly EdgeGroup[], activeGroup: string | null, activeNode: string | null): Spotlight {
  const nodes = new Set<string>();
  const lit = new Set<string>();
  if (activeGroup) {
    const g = groups.find((x) => x.key === activeGroup);
    if (g) {
      lit.add(g.key);
      nodes.add(g.source);
      nodes.add(g.target);
    }
    return { any: true, nodes, groups: lit };
  }
  if (activeNode) {
    nodes.add(activeNode);
    for (const g of groups) {
      if (g.source === activeNode || g.target === activeNode) {
        lit.add(g.key);
        nodes.add(g.source);
        nodes.add(g.target);
      }
    }
    return { any: true, nodes, groups: lit };
  }
  return { any: false, nodes, groups: lit };
}

/** The number of visible edges touching each node. */
export function edgeCounts(visible: readonly IndexedEdge[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const { edge } of visible) {
    m.set(edge.source, (m.get(edge.source) ?? 0) + 1);
    if (edge.target !== edge.source) m.set(edge.target, (m.get(edge.target) ?? 0) + 1);
  }
  return m;
}

/** The categories present, in order of first appearance, with their counts. */
export function categoryChips(edges: readonly GraphEdge[]): { category: string; count: number }[] {
  const out: { category: string; count: number }[] = [];
  for (const e of edges) {
    const c = edgeCategory(e);
    const found = out.find((x) => x.category === c);
    if (found) found.count++;
    else out.push({ category: c, count: 1 });
  }
  return out;
}

/** A pill's text: the primary relation with its amount, and "+n" for the group's further edges. */
export function pillText(g: EdgeGroup): string {
  const e = g.edges[0].edge;
  const amount = (e.amount_yuan ?? "").trim();
  return `${e.relation}${amount ? ` · ${amount}` : ""}${g.edges.length > 1 ? ` +${g.edges.length - 1}` : ""}`;
}

// ---------------------------------------------------------------------------
// The HTML export.

/** Text made safe to insert into HTML text and double-quoted attributes. */
export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

/** The export's file name: the case name made safe and cut as every proposed name is ("case" without one). */
export function graphFileName(caseName: string): string {
  return `${caseName.trim() ? safeCaseStem(caseName) : "case"}_关系图谱.html`;
}

export interface ExportTexts {
  title: string;
  brand: string;
  stats: string;
  topLane: string;
  leftLane: string;
  rightLane: string;
  badge: (category: string) => { text: string; accent: string };
}

/** The graph as one complete HTML page; every inserted text is escaped and every colour is one of ours. */
export function graphHtml(g: CaseGraph, caseName: string, caseNumber: string, t: ExportTexts): string {
  const e = escapeHtml;
  const labels = new Map(g.nodes.map((n) => [n.id, n.label || n.id]));
  const lanes = assignLanes(g.nodes, g.edges);
  const card = (n: GraphNode) => {
    const b = t.badge(n.category);
    return `<div class="card" style="border-left:3.5px solid ${b.accent}"><div class="badge" style="color:${b.accent}">${e(b.text)}</div><div class="name">${e(n.label || n.id)}</div>${n.subtitle ? `<div class="sub">${e(n.subtitle)}</div>` : ""}</div>`;
  };
  const lane = (title: string, nodes: GraphNode[]) => (nodes.length ? `<div class="lane"><div class="lane-title">${e(title)}</div>${nodes.map(card).join("")}</div>` : "");
  const rows = g.edges
    .map((edge, i) => {
      const c = RELATION_CATEGORIES[drawnCategory(edge)].colour;
      const amount = (edge.amount_yuan ?? "").trim();
      const where = edge.doc_title || edge.doc_id ? `${e(edge.doc_title || edge.doc_id || "")}${edge.page_no ? ` P${edge.page_no}` : ""}` : "—";
      return `<tr><td>${i + 1}</td><td><b>${e(labels.get(edge.source) ?? edge.source)}</b></td><td><span class="pill" style="color:${c};border-color:${c}44">${e(edge.relation)}</span>${amount ? ` <span class="mono">${e(amount)}</span>` : ""}</td><td>${e(labels.get(edge.target) ?? edge.target)}</td><td>${edge.evidence_note ? e(edge.evidence_note) : "—"}</td><td>${where}</td></tr>`;
    })
    .join("");
  const pageTitle = caseName ? `${caseName} — ${t.title}` : t.title;
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>${e(pageTitle)}</title>
<style>
body{margin:0;padding:28px;background:#f8f9fa;color:#23262b;font-family:-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif;line-height:1.5}
.sheet{max-width:1120px;margin:0 auto;background:#fff;border:1px solid #e5e7eb;border-radius:14px;overflow:hidden}
.head{padding:22px 26px;display:flex;justify-content:space-between;gap:16px;border-bottom:1px solid #e5e7eb}
h1{font-size:18px;margin:0}
.num{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;background:#f1f3f5;border-radius:6px;padding:1px 6px}
.brand{font-size:11px;color:#6e737d;text-align:right}
.lanes{display:grid;grid-template-columns:repeat(auto-fit,minmax(260px,1fr));gap:18px;padding:20px 26px;background:#fafbfc}
.lane-title{font-size:11px;font-weight:600;color:#6e737d;margin-bottom:8px}
.card{background:#fff;border-radius:10px;padding:12px 14px;margin-bottom:10px;border:1px solid #e5e7eb}
.badge{font-size:11px}
.name{font-size:14px;font-weight:600}
.sub{font-size:12px;color:#646973}
section{padding:20px 26px}
h2{font-size:14px;margin:0 0 10px}
table{width:100%;border-collapse:collapse;font-size:12.5px}
th,td{border:1px solid #e5e7eb;padding:6px 8px;text-align:left;vertical-align:top}
th{background:#f8f9fa}
.pill{display:inline-block;border:1px solid;border-radius:999px;padding:0 8px;font-size:11.5px;font-weight:600}
.mono{font-family:ui-monospace,Menlo,Consolas,monospace}
@media print{body{padding:0}.sheet{border:none}}
</style>
</head>
<body>
<div class="sheet">
<div class="head"><div><h1>${e(t.title)}</h1>${caseNumber ? `<span class="num">${e(caseNumber)}</span>` : ""}${g.summary ? `<p>${e(g.summary)}</p>` : ""}</div><div class="brand">${e(t.brand)}<br>${e(t.stats)}</div></div>
<div class="lanes">${lane(t.topLane, lanes.top)}${lane(t.leftLane, lanes.left)}${lane(t.rightLane, lanes.right)}</div>
<section><h2>${e(`法律与资金关系脉络及原卷出处（${g.edges.length} 条）`)}</h2>
<table><thead><tr><th>#</th><th>发起主体</th><th>关系</th><th>相对主体</th><th>原卷依据</th><th>出处</th></tr></thead><tbody>${rows}</tbody></table></section>
</div>
</body>
</html>
`;
}
