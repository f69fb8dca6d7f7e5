import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { CasePersonRec, DocumentSummaryRec } from "../shared/records";
import {
  appellationForStage, effectivePracticeArea, effectiveTrialStage, filterPersons, heldPreview, isHeld, money, ourAppellation, partyGroups,
  renameTarget, shownPlaces, summaryDiffers, tagPrefixLabel, trialStageArgs,
} from "./logic";
import { firmOf, readCaseProfile } from "./profile";
import { clientPartyRoleOptions } from "../shared/vocab/legal";

const person = (id: string, role: string, extra: Record<string, unknown> = {}) => decodeLenient(CasePersonRec, { id, name: id, person_role: role, is_our_client: false, role_locked: false, ...extra });
const doc = (doc_id: string, doc_type: string, extra: Record<string, unknown> = {}) =>
  decodeLenient(DocumentSummaryRec, { doc_id, doc_title: doc_id, doc_type, entity_scope_status: "auto", pending_entity_count: 0, pending_entity_preview: [], ...extra });

describe("party columns", () => {
  const docs = [doc("contract", "contract"), doc("pleading", "pleading"), doc("flow", "financial_flow")];
  const ids = (ps: { id: string }[]) => ps.map((p) => p.id);

  it("sorts by role, keeps other roles for the directory only", () => {
    const g = partyGroups([person("p", "plaintiff"), person("d", "defendant"), person("w", "witness"), person("r", "legal_rep"), person("o", "other"), person("e", "")], "civil", {}, docs);
    expect([ids(g.plaintiffs), ids(g.defendants), ids(g.thirds), ids(g.counsel)]).toEqual([["p"], ["d"], ["w", "r"], []]);
  });

  it.each([
    ["first seen in a contract: not counsel", {}, "contract", "civil", {}, false],
    ["first seen in a bank flow: not counsel", {}, "flow", "civil", {}, false],
    ["first seen in a pleading: counsel", {}, "pleading", "civil", {}, true],
    ["in a contract but role-locked", { role_locked: true }, "contract", "civil", {}, true],
    ["in a contract but named in the firms", {}, "contract", "civil", { a: "某律所" }, true],
    ["in a contract in a non-litigation matter", {}, "contract", "non_litigation", {}, true],
    ["first-seen document unknown: counsel", {}, "gone", "civil", {}, true],
  ])("an agent %s", (_n, extra, first, area, firms, shown) => {
    const g = partyGroups([person("a", "agent", { first_seen_doc_id: first, ...extra })], area as "civil", firms, docs);
    expect(g.counsel.length === 1).toBe(shown);
  });

  it("looks firms up only among the map's own names", () => {
    const firms = readCaseProfile({ profile: { agent_firms: { 张律师: "甲律所", 李律师: 3 } } }).profile.agent_firms;
    expect(firmOf(firms, "张律师")).toBe("甲律所");
    expect(firmOf(firms, "李律师")).toBeNull();
    expect(firmOf(firms, "constructor")).toBeNull();
  });
});

describe("area, stage and appellation", () => {
  it.each([
    ["civil", "criminal", "civil"], ["", "criminal", "criminal"], ["", "", "general"], [" Non_Litigation ", "civil", "non_litigation"], ["odd", "civil", "general"],
  ])("profile %j, case %j → %s", (p, c, want) => expect(effectivePracticeArea(p, c)).toBe(want));

  it("takes the trial system's stage, and manual from the case before the trial system", () => {
    const profile = readCaseProfile({ profile: { trial_system: { canonical_trial_stage: "second_instance", trial_stage_source: "manual" } } });
    expect(effectiveTrialStage(profile, "first_instance", "auto", "civil")).toEqual({ stage: "second_instance", source: "auto" });
    expect(effectiveTrialStage(profile, "first_instance", "", "civil")).toEqual({ stage: "second_instance", source: "manual" });
    expect(effectiveTrialStage(null, "first_instance", "", "civil")).toEqual({ stage: "first_instance", source: "auto" });
  });

  it.each([
    ["by the stored id", "defendant", "plaintiff", "defendant"],
    ["by side when the id is unknown", "nope", "defendant", "defendant"],
    ["by side when no id is stored", "", "plaintiff", "plaintiff"],
    ["na when neither matches", "", "na", "na"],
  ])("our appellation %s", (_n, role, side, want) => expect(ourAppellation(clientPartyRoleOptions("civil", "first_instance", "zh"), role, side).id).toBe(want));

  it("a new stage without the current appellation sends an empty role and side na", () => {
    const kept = appellationForStage("civil", "second_instance", "plaintiff", "zh");
    expect(kept).toBe("na");
    expect(trialStageArgs("civil", "second_instance", kept, "zh")).toEqual({ clientPartyRole: "", clientSide: "na" });
    expect(trialStageArgs("civil", "second_instance", "appellant_def", "zh")).toEqual({ clientPartyRole: "appellant_def", clientSide: "defendant" });
    expect(trialStageArgs("civil", "first_instance", "unknown", "zh")).toEqual({ clientPartyRole: "", clientSide: "na" });
  });

  it.each([
    [{ id: "c", case_number: null, trial_stage: "first_instance", practice_area: "civil" }, false],
    [{ id: "c", case_number: "(2026)1", trial_stage: "first_instance", practice_area: "civil" }, true],
    [{ id: "x", case_number: "(2026)1", trial_stage: "second", practice_area: "civil" }, false],
  ])("the shell's case %j differs from the summary: %s", (shell, want) =>
    expect(summaryDiffers(shell, { id: "c", case_number: "", trial_stage: "first_instance", practice_area: "civil" })).toBe(want));
});

describe("ledgers and the directory", () => {
  it.each([[5, "¥0.05"], [100000000, "¥1,000,000.00"], [12345678, "¥123,456.78"], [0, "¥0.00"]])("%d cents show as %s", (c, want) => expect(money(c)).toBe(want));

  it("leaves court places out of a non-litigation matter only", () => {
    const places = readCaseProfile({ profile: { locations: [{ category: "court", location: "A" }, { category: "address", location: "B" }] } }).profile.locations;
    expect(shownPlaces(places, "non_litigation").map((p) => p.location)).toEqual(["B"]);
    expect(shownPlaces(places, "civil")).toHaveLength(2);
  });

  it("filters on name, code, contact and source title, trimmed and lower-cased, in the order received", () => {
    const ps = [person("Alpha", "plaintiff"), person("b", "other", { id_card_or_code: "91ABC" }), person("c", "other", { contact_info: "alpha@x" }), person("d", "other", { first_seen_doc_title: "起诉状" })];
    expect(filterPersons(ps, "  ALPHA ").map((p) => p.id)).toEqual(["Alpha", "c"]);
    expect(filterPersons(ps, "abc").map((p) => p.id)).toEqual(["b"]);
    expect(filterPersons(ps, "起诉").map((p) => p.id)).toEqual(["d"]);
    expect(filterPersons(ps, " ")).toHaveLength(4);
  });

  it("holds a document back only while auto with pending entities, and previews six names", () => {
    const names = ["一", "二", "三", "四", "五", "六", "七", "八", "九"];
    const d = doc("x", "statute", { pending_entity_count: 40, pending_entity_preview: names });
    expect(isHeld(d)).toBe(true);
    expect(isHeld({ ...d, entity_scope_status: "approved" })).toBe(false);
    expect(isHeld({ ...d, entity_scope_status: "" })).toBe(true);
    expect(isHeld({ ...d, pending_entity_count: 0 })).toBe(false);
    expect(heldPreview(d)).toEqual({ count: 40, names: names.slice(0, 6), more: 34 });
    expect(heldPreview({ ...d, pending_entity_count: 0, pending_entity_preview: names.slice(0, 3) })).toEqual({ count: 3, names: names.slice(0, 3), more: 0 });
  });

  it.each([["李四", "李四", null], ["李四", "   ", null], ["李四", " 李斯 ", "李斯"]])("renaming %j to %j sends %j", (old, field, want) => expect(renameTarget(old, field)).toBe(want));
});

describe("tag prefixes", () => {
  it.each([
    ["书记员", "zh", "书记员"], ["书记员", "en", "Clerk"], ["书记员", "ja", "書記官"],
    ["诉请·判决", "en", "Claimed · Awarded"], ["流水", "ja", "取引明細"],
    // The documents' own words, and names that are keys of Object.prototype, stay as they are.
    ["原告", "en", "原告"], ["constructor", "en", "constructor"], ["", "en", ""],
  ] as const)("%j in %s reads %j", (prefix, lang, want) => expect(tagPrefixLabel(prefix, lang)).toBe(want));
});

describe("the profile record", () => {
  it("reads a missing or malformed answer as empty parts, never undefined", () => {
    const p = readCaseProfile([1, 2] as never);
    expect(p.profile.locations).toEqual([]);
    expect(p.profile.trial_system).toBeNull();
    expect(p.graph).toBeNull();
    expect(p.readiness).toBeNull();
    const q = readCaseProfile({ profile: { domain_fields: [{ key: "k" }], judges: "x" }, graph: { nodes: "x" } });
    expect(q.profile.domain_fields[0]).toEqual({ key: "k", label: "", value: null, empty_hint: "", tags: [] });
    expect(q.profile.judges).toEqual([]);
    expect(q.graph?.nodes).toEqual([]);
  });

  it.each([["50,000元", "50,000元"], [50000, "50,000"], [1234.5, "1,234.5"], [null, null], [Number.NaN, null], [{}, null]])(
    "reads an edge's amount %j as %j",
    (amount, want) => expect(readCaseProfile({ graph: { edges: [{ source: "a", target: "b", amount_yuan: amount }] } }).graph?.edges[0].amount_yuan).toBe(want),
  );
});
