import { describe, expect, it } from "vitest";
import {
  assignLanes, chooseSides, curve, edgeCounts, escapeHtml, graphFileName, graphHtml, groupEdges, isDrawable, pillText, relaxLabels, routeGroups,
  spotlight, visibleEdges, type Box, type DrawnGroup,
} from "./graph";
import { readGraph, type GraphEdge, type GraphNode } from "./profile";

const node = (id: string, category: string, label = id): GraphNode => ({ id, label, subtitle: "", category });
const edge = (source: string, target: string, category: string | null = "money", relation = "转账"): GraphEdge => ({
  source, target, relation, category, amount_yuan: null, evidence_note: "", doc_id: null, doc_title: "", page_no: null,
});
const graph = (nodes: GraphNode[], edges: GraphEdge[], status = "ready") => readGraph({ status, ready: true, nodes, edges, summary: "", quality_score: 80, missing_info: [], updated_at: "t" })!;

describe("whether a graph is drawn", () => {
  it.each([
    ["ready, 2 nodes, 1 edge", graph([node("a", "plaintiff"), node("b", "defendant")], [edge("a", "b")]), true],
    ["ready, 2 nodes, 0 edges", graph([node("a", "plaintiff"), node("b", "defendant")], []), false],
    ["ready, 1 node", graph([node("a", "plaintiff")], [edge("a", "a")]), false],
    ["deferred", graph([node("a", "plaintiff"), node("b", "defendant")], [edge("a", "b")], "insufficient_evidence"), false],
    ["none", null, false],
  ])("%s", (_n, g, want) => expect(isDrawable(g)).toBe(want));
});

describe("lanes", () => {
  const fixed = [node("p1", "plaintiff"), node("p2", "plaintiff"), node("d1", "defendant"), node("c", "court")];
  it.each([
    ["two plaintiffs and one defendant pull a third party left", [edge("t", "p1"), edge("p2", "t"), edge("t", "d1")], "left"],
    ["one of each leaves it on top", [edge("t", "p1"), edge("t", "d1")], "top"],
    ["more defendants pull it right", [edge("t", "d1"), edge("d1", "t")], "right"],
    ["no neighbour in a side lane leaves it on top", [edge("t", "c")], "top"],
  ])("%s", (_n, edges, zone) => {
    const lanes = assignLanes([...fixed, node("t", "third_party")], edges);
    expect(lanes.zones.get("t")).toBe(zone);
  });

  it("fixes plaintiffs left, defendants right, court and subject on top, each lane sorted by rank and stable", () => {
    const nodes = [node("agent", "agent"), node("p", "plaintiff"), node("rep", "legal_rep"), node("s", "subject"), node("c", "court"), node("d", "defendant"), node("x", "other")];
    const edges = [edge("agent", "p"), edge("rep", "p"), edge("x", "p")];
    const lanes = assignLanes(nodes, edges);
    expect(lanes.top.map((n) => n.id)).toEqual(["c", "s"]);
    expect(lanes.left.map((n) => n.id)).toEqual(["p", "x", "rep", "agent"]);
    expect(lanes.right.map((n) => n.id)).toEqual(["d"]);
  });
});

describe("edge groups", () => {
  it("joins A→B and B→A into one bidirectional group with +1 on its pill", () => {
    const groups = groupEdges(visibleEdges([edge("A", "B", "money", "借款"), edge("B", "A", "money", "还款")], "all"));
    expect(groups).toHaveLength(1);
    expect(groups[0]).toMatchObject({ key: "A__B", source: "A", target: "B", bidirectional: true });
    expect(pillText(groups[0])).toBe("借款 +1");
  });

  it("keys by the smaller id first, keeps first-appearance order, and one-way groups stay one-way", () => {
    const groups = groupEdges(visibleEdges([edge("z", "a"), edge("m", "n"), edge("a", "z")], "all"));
    expect(groups.map((g) => [g.key, g.source, g.bidirectional])).toEqual([["a__z", "z", true], ["m__n", "m", false]]);
  });

  it("filters by category, a missing one counting as other, and the node counts follow the filter", () => {
    const edges = [edge("a", "b", "money"), edge("a", "c", null), edge("b", "c", "contract")];
    expect(visibleEdges(edges, "money").map((v) => v.index)).toEqual([0]);
    expect(visibleEdges(edges, "other").map((v) => v.index)).toEqual([1]);
    expect(Object.fromEntries(edgeCounts(visibleEdges(edges, "money")))).toEqual({ a: 1, b: 1 });
  });

  it("adds the amount to the pill", () => {
    const g = groupEdges(visibleEdges([{ ...edge("a", "b"), amount_yuan: "50,000元" }], "all"))[0];
    expect(pillText(g)).toBe("转账 · 50,000元");
  });
});

describe("routing", () => {
  it.each([
    ["left", "right", ["right", "left"]],
    ["right", "left", ["left", "right"]],
    ["left", "left", ["left", "left"]],
    ["top", "top", ["top", "top"]],
    ["top", "left", ["bottom", "right"]],
    ["top", "right", ["bottom", "left"]],
    ["left", "top", ["right", "bottom"]],
    ["right", "top", ["left", "bottom"]],
    [undefined, undefined, ["right", "left"]],
  ] as const)("source %s, target %s", (s, t, want) => expect(chooseSides(s, t)).toEqual(want));

  it("bends between the columns by at least 70 and at most 180", () => {
    expect(curve({ x: 100, y: 50 }, { x: 600, y: 80 }, "right", "left", 0).path).toBe("M 100 50 C 280 50, 420 80, 600 80");
    expect(curve({ x: 100, y: 50 }, { x: 150, y: 50 }, "right", "left", 0).path).toBe("M 100 50 C 170 50, 80 50, 150 50");
  });

  it("loops on one side with a reach that grows with the slot", () => {
    const c = curve({ x: 10, y: 100 }, { x: 10, y: 200 }, "left", "left", 1);
    expect(c.path).toBe("M 10 100 C -64 100, -64 200, 10 200");
    expect(c.label).toEqual({ x: r1(10 - 0.78 * 74), y: 150 });
    const top = curve({ x: 100, y: 60 }, { x: 300, y: 50 }, "top", "top", 0);
    expect(top.label).toEqual({ x: 200, y: 16 });
  });

  it("shares a card side between its groups at (k+1)/(n+1)", () => {
    const boxes = new Map<string, Box>([
      ["p", { x: 0, y: 0, w: 100, h: 90 }],
      ["d1", { x: 500, y: 0, w: 100, h: 40 }],
      ["d2", { x: 500, y: 100, w: 100, h: 40 }],
    ]);
    const zones = new Map([["p", "left" as const], ["d1", "right" as const], ["d2", "right" as const]]);
    const drawn = routeGroups(groupEdges(visibleEdges([edge("p", "d1"), edge("p", "d2", "litigation")], "all")), zones, boxes);
    expect(drawn.map((d) => d.path.split(" C ")[0])).toEqual(["M 100 30", "M 100 60"]);
    expect(drawn.map((d) => d.colour)).toEqual(["#266D4E", "#C23B2B"]);
  });

  it("skips a group whose card is not measured and draws an unknown category as other", () => {
    const boxes = new Map<string, Box>([["a", { x: 0, y: 0, w: 10, h: 10 }], ["b", { x: 100, y: 0, w: 10, h: 10 }]]);
    const drawn = routeGroups(groupEdges(visibleEdges([edge("a", "b", "weird"), edge("a", "zz")], "all")), new Map(), boxes);
    expect(drawn).toHaveLength(1);
    expect(drawn[0]).toMatchObject({ category: "other", colour: "#6E737D" });
  });
});

const r1 = (v: number) => Math.round(v * 10) / 10;
const label = (key: string, x: number, y: number): DrawnGroup => ({ key, path: "", label: { x, y }, colour: "#000", category: "other" });

describe("label relaxation", () => {
  it("moves a label off a card: below when at or below its middle, above otherwise", () => {
    const card = { x: 0, y: 100, w: 200, h: 60 };
    const out = relaxLabels([label("low", 100, 140), label("high", 600, 900)], [card], 1000);
    expect(out.find((d) => d.key === "low")!.label.y).toBe(182);
    const up = relaxLabels([label("up", 100, 110)], [card], 1000);
    expect(up[0].label.y).toBe(78);
  });

  it("pushes two close labels apart until they are 30 px apart, within the canvas", () => {
    const out = relaxLabels([label("a", 100, 100), label("b", 120, 104)], [], 1000);
    const [a, b] = out.map((d) => d.label.y);
    expect(b - a).toBeGreaterThanOrEqual(30);
    const edge = relaxLabels([label("a", 100, 990), label("b", 100, 992)], [], 1000);
    expect(Math.max(...edge.map((d) => d.label.y))).toBeLessThanOrEqual(984);
  });

  it("keeps a label that starts above the canvas inside it", () => {
    const out = relaxLabels([label("loop", 500, -6)], [{ x: 400, y: 28, w: 200, h: 60 }], 300);
    expect(out[0].label.y).toBe(16);
  });

  it("never lifts a label above 16", () => {
    const out = relaxLabels([label("a", 100, 20), label("b", 100, 22)], [{ x: 0, y: 30, w: 300, h: 40 }], 1000);
    expect(Math.min(...out.map((d) => d.label.y))).toBeGreaterThanOrEqual(16);
  });
});

describe("spotlight", () => {
  const groups = groupEdges(visibleEdges([edge("a", "b"), edge("b", "c"), edge("d", "e")], "all"));
  it.each([
    ["nothing active lights everything", null, null, false, [], []],
    ["a group lights it and its two cards", "a__b", null, true, ["a", "b"], ["a__b"]],
    ["a node lights its groups and their far cards", null, "b", true, ["a", "b", "c"], ["a__b", "b__c"]],
  ])("%s", (_n, g, n, any, nodes, lit) => {
    const s = spotlight(groups, g, n);
    expect(s.any).toBe(any);
    expect([...s.nodes].sort()).toEqual(nodes);
    expect([...s.groups].sort()).toEqual(lit);
  });
});

describe("the HTML export", () => {
  it.each([
    ["A/B:C", "A_B_C_关系图谱.html"],
    ['x\\y*z?"<a>|', "x_y_z___a___关系图谱.html"],
    ["", "case_关系图谱.html"],
    ["甲".repeat(40), `${"甲".repeat(32)}_关系图谱.html`],
  ])("names %j's file %j", (name, want) => expect(graphFileName(name)).toBe(want));

  it("escapes & < > and the double quote", () => expect(escapeHtml(`<b a="1">&</b>`)).toBe("&lt;b a=&quot;1&quot;&gt;&amp;&lt;/b&gt;"));

  it("escapes every inserted text, lists every edge whatever the filter, and takes colours only from our tables", () => {
    const evil = '<img src=x onerror="alert(1)">';
    const g = graph(
      [{ ...node("a", "plaintiff"), label: evil, subtitle: evil }, { ...node("b", "javascript:red", "") }],
      [{ ...edge("a", "b", "money"), relation: evil, amount_yuan: evil, evidence_note: evil, doc_title: evil, page_no: 3 }, { ...edge("b", "a", `red;background:url(x)`) }],
    );
    g.summary = evil;
    const html = graphHtml(g, evil, evil, {
      title: "Graph", brand: "Brand", stats: "s", topLane: "T", leftLane: "L", rightLane: "R",
      badge: (c) => ({ text: c, accent: c === "plaintiff" ? "#266D4E" : "#737373" }),
    });
    expect(html).not.toContain("<img");
    expect(html).not.toContain('onerror="');
    expect(html).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
    expect(html).not.toContain("url(x)");
    expect(html.match(/<tr><td>\d+<\/td>/g)).toHaveLength(2);
    // The node without a label shows its id; colours are ours.
    expect(html).toContain('<div class="name">b</div>');
    expect(html.match(/#[0-9A-Fa-f]{6}/g)!.every((c) => ["#266D4E", "#737373", "#6E737D"].includes(c) || /^#(f8f9fa|23262b|e5e7eb|6e737d|646973|fafbfc|f1f3f5)$/i.test(c))).toBe(true);
    expect(html.startsWith("<!DOCTYPE html>\n<html lang=\"zh-CN\">")).toBe(true);
    expect(html).toContain("<title>&lt;img src=x onerror=&quot;alert(1)&quot;&gt; — Graph</title>");
  });
});
