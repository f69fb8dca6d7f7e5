// The case views' pure work at the sizes the back end allows. Run with
//   npx vitest bench --run src/overview/caseviews.bench.ts
// Each prints its median beside a floor measured in the same run:
// - the graph: 80 nodes and 200 (then 300) edges, lanes, grouping, routing
//   and eight rounds of label relaxation per pass (target ≤ 8 ms); floor:
//   building the card boxes the routing reads;
// - the directory: one keystroke of the filter over 5,000 persons (target
//   ≤ 5 ms); floor: a bare `includes` over the same four fields;
// - the timeline: the date rule over 500 events (the back end's cap); floor:
//   trimming the same texts.
import { bench, describe } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { CasePersonRec } from "../shared/records";
import { dateDisplay } from "../timeline/logic";
import { assignLanes, groupEdges, relaxLabels, routeGroups, visibleEdges, type Box } from "./graph";
import { filterPersons } from "./logic";
import type { GraphEdge, GraphNode } from "./profile";

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
const cats = ["plaintiff", "defendant", "third_party", "agent", "legal_rep", "court", "subject", "other"];
const rel = ["money", "contract", "litigation", "agency", "corporate", null];

function graph(n: number, m: number) {
  const nodes: GraphNode[] = Array.from({ length: n }, (_, i) => ({ id: `n${i}`, label: `主体${i}`, subtitle: "", category: cats[i % cats.length] }));
  const edges: GraphEdge[] = Array.from({ length: m }, (_, i) => ({
    source: `n${(i * 7) % n}`, target: `n${(i * 13 + 1) % n}`, relation: "转账", category: rel[i % rel.length], amount_yuan: null,
    evidence_note: "", doc_id: null, doc_title: "", page_no: null,
  }));
  return { nodes, edges };
}

function boxesFor(nodes: GraphNode[], zones: Map<string, string>) {
  const boxes = new Map<string, Box>();
  const row = { left: 0, right: 0, top: 0 };
  for (const n of nodes) {
    const z = (zones.get(n.id) ?? "top") as keyof typeof row;
    const k = row[z]++;
    boxes.set(n.id, z === "top" ? { x: 80 + (k % 4) * 230, y: 28 + Math.floor(k / 4) * 70, w: 220, h: 56 } : { x: z === "left" ? 80 : 600, y: 400 + k * 72, w: 240, h: 56 });
  }
  return boxes;
}

for (const m of [200, 300]) {
  const { nodes, edges } = graph(80, m);
  const floor: number[] = [];
  const times: number[] = [];
  describe(`graph, 80 nodes and ${m} edges, one routing pass`, () => {
    bench("floor: the card boxes", () => {
      const t0 = performance.now();
      boxesFor(nodes, assignLanes(nodes, edges).zones as Map<string, string>);
      floor.push(performance.now() - t0);
    }, { iterations: 50 });
    bench("lanes, groups, routes and eight relaxation rounds", () => {
      const t0 = performance.now();
      const lanes = assignLanes(nodes, edges);
      const boxes = boxesFor(nodes, lanes.zones as Map<string, string>);
      relaxLabels(routeGroups(groupEdges(visibleEdges(edges, "all")), lanes.zones, boxes), [...boxes.values()], 4000);
      times.push(performance.now() - t0);
    }, {
      iterations: 50,
      teardown: () => {
        if (times.length) console.log(`graph ${m} edges: median ${median(times).toFixed(2)} ms per pass (target ≤ 8 ms); floor ${median(floor).toFixed(3)} ms`);
      },
    });
  });
}

const persons = Array.from({ length: 5000 }, (_, i) =>
  decodeLenient(CasePersonRec, { id: `p${i}`, name: `当事人${i}有限公司`, id_card_or_code: `91310000${i}`, contact_info: i % 3 ? null : `1380000${i}`, first_seen_doc_title: `证据${i % 40}` }));
const typed = ["当", "当事", "当事人4", "当事人42", "9131", "证据3", "zzz", ""];
const dirFloor: number[] = [];
const dirTimes: number[] = [];
describe("directory, 5,000 persons, one keystroke", () => {
  bench("floor: includes over the four fields", () => {
    const t0 = performance.now();
    for (const q of typed) persons.filter((p) => [p.name, p.id_card_or_code, p.contact_info, p.first_seen_doc_title].some((f) => f?.includes(q)));
    dirFloor.push((performance.now() - t0) / typed.length);
  }, { iterations: 50 });
  bench("the directory filter", () => {
    const t0 = performance.now();
    for (const q of typed) filterPersons(persons, q);
    dirTimes.push((performance.now() - t0) / typed.length);
  }, {
    iterations: 50,
    teardown: () => {
      if (dirTimes.length) console.log(`directory: median ${median(dirTimes).toFixed(3)} ms per keystroke (target ≤ 5 ms); floor ${median(dirFloor).toFixed(3)} ms`);
    },
  });
});

const events = Array.from({ length: 500 }, (_, i) => ({
  event_date_raw: i % 2 ? `【20${10 + (i % 15)}年${1 + (i % 12)}月${1 + (i % 28)}日】 上午 9:${String(i % 60).padStart(2, "0")}` : "案发当晚",
  event_date_sort: i % 3 ? null : `2020-0${1 + (i % 9)}-1${i % 9}`, date_precision: i % 5 ? "day" : "month", event_time: null,
}));
const tlFloor: number[] = [];
const tlTimes: number[] = [];
describe("timeline, 500 events, the date rule", () => {
  bench("floor: trimming the texts", () => {
    const t0 = performance.now();
    for (const e of events) [e.event_date_raw.trim(), (e.event_date_sort ?? "").trim()];
    tlFloor.push(performance.now() - t0);
  }, { iterations: 100 });
  bench("the date display of every event", () => {
    const t0 = performance.now();
    for (const e of events) dateDisplay(e);
    tlTimes.push(performance.now() - t0);
  }, {
    iterations: 100,
    teardown: () => {
      if (tlTimes.length) console.log(`timeline: median ${median(tlTimes).toFixed(3)} ms for 500 events; floor ${median(tlFloor).toFixed(3)} ms`);
    },
  });
});
