// The case profile and relationship graph as the case-profile and case-graph
// jobs write them. Both arrive as free JSON, so they are read here through
// shapes of their own: a key that is missing or of another kind reads as its
// empty value, and the views never meet `undefined` where a text is due.
import type { JsonValue } from "../shared/records";
import { decodeLenient, flag, int, list, optInt, optText, real, record, text, type Field, type RecordOf } from "../shared/records/decode";

/** An amount in yuan as text: a number the job wrote is shown as it reads in zh-CN, anything else is none. */
const amountText: Field<string | null> = {
  kind: "amount text or number",
  optional: false,
  decode: (v) => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? v.toLocaleString("zh-CN", { maximumFractionDigits: 2 }) : null),
};

const SourceTagRec = record("SourceTag", { prefix: text, text: text, doc_id: optText, seq_page_num: optInt });
const DomainFieldRec = record("DomainField", { key: text, label: text, value: optText, empty_hint: text, tags: list(SourceTagRec) });
const JudgeRec = record("Judge", { role: text, name: text, doc_id: optText, seq_page_num: optInt });
const InstanceStepRec = record("InstanceStep", {
  stage: text, stage_label: text, court_name: text, case_number: text, doc_id: optText, seq_page_num: optInt, is_current: flag,
});
const TrialSystemRec = record("TrialSystem", {
  system_label: text, system_label_en: text, system_label_ja: text, current_stage: text, current_stage_label: text,
  canonical_trial_stage: text, trial_stage_source: text, inferred_stage: text, review_scope_summary: text,
  current_court_tier_label: text, instance_chain: list(InstanceStepRec),
});
const PlaceRec = record("CasePlace", { category: text, location: text, context: text, doc_id: optText, doc_title: text, seq_page_num: optInt });

export const GraphNodeRec = record("GraphNode", { id: text, label: text, subtitle: text, category: text });
export const GraphEdgeRec = record("GraphEdge", {
  source: text, target: text, relation: text, category: optText, amount_yuan: amountText, evidence_note: text,
  doc_id: optText, doc_title: text, page_no: optInt,
});
export const CaseGraphRec = record("CaseGraph", {
  status: text, ready: flag, nodes: list(GraphNodeRec), edges: list(GraphEdgeRec), summary: text,
  quality_score: real, missing_info: list(text), updated_at: text,
});
const ReadinessRec = record("GraphReadiness", {
  can_generate: flag, reasons: list(text), hints: list(text), score: real, doc_count: int, person_count: int, core_doc_count: int,
});

export type SourceTag = RecordOf<typeof SourceTagRec>;
export type DomainField = RecordOf<typeof DomainFieldRec>;
export type TrialSystem = RecordOf<typeof TrialSystemRec>;
export type InstanceStep = RecordOf<typeof InstanceStepRec>;
export type CasePlace = RecordOf<typeof PlaceRec>;
export type GraphNode = RecordOf<typeof GraphNodeRec>;
export type GraphEdge = RecordOf<typeof GraphEdgeRec>;
export type CaseGraph = RecordOf<typeof CaseGraphRec>;
export type GraphReadiness = RecordOf<typeof ReadinessRec>;

export interface ProfileBody {
  practice_area: string;
  practice_area_inferred: boolean;
  agent_firms: Record<string, string>;
  locations: CasePlace[];
  judges: RecordOf<typeof JudgeRec>[];
  cause_of_action: string;
  court_name: string;
  domain_fields: DomainField[];
  trial_system: TrialSystem | null;
}

export interface CaseProfile {
  profile: ProfileBody;
  readiness: GraphReadiness | null;
  graph: CaseGraph | null;
  is_stale: boolean;
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

/** The firms of the agents: only text values are kept. */
function firms(v: unknown): Record<string, string> {
  const out: Record<string, string> = Object.create(null);
  if (!isObject(v)) return out;
  for (const [k, f] of Object.entries(v)) if (typeof f === "string" && f.trim()) out[k] = f;
  return out;
}

export function readGraph(v: unknown): CaseGraph | null {
  return isObject(v) ? decodeLenient(CaseGraphRec, v) : null;
}

/** The profile answer; parts that are not objects read as none. */
export function readCaseProfile(v: JsonValue): CaseProfile {
  const o = isObject(v) ? v : {};
  const p = isObject(o.profile) ? o.profile : {};
  return {
    profile: {
      practice_area: str(p.practice_area),
      practice_area_inferred: p.practice_area_inferred === true,
      agent_firms: firms(p.agent_firms),
      locations: decodeLenient(list(PlaceRec), Array.isArray(p.locations) ? p.locations : []),
      judges: decodeLenient(list(JudgeRec), Array.isArray(p.judges) ? p.judges : []),
      cause_of_action: str(p.cause_of_action),
      court_name: str(p.court_name),
      domain_fields: decodeLenient(list(DomainFieldRec), Array.isArray(p.domain_fields) ? p.domain_fields : []),
      trial_system: isObject(p.trial_system) ? decodeLenient(TrialSystemRec, p.trial_system) : null,
    },
    readiness: isObject(o.readiness) ? decodeLenient(ReadinessRec, o.readiness) : null,
    graph: readGraph(o.graph),
    is_stale: o.is_stale === true,
  };
}

/** An agent's firm, looked up only among the map's own names. */
export function firmOf(agentFirms: Record<string, string>, name: string): string | null {
  return Object.prototype.hasOwnProperty.call(agentFirms, name) ? agentFirms[name] : null;
}

