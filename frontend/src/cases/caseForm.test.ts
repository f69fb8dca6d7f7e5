// The case forms' rules: the default level, the name a folder suggests, how
// area, stage, appellation and case number move the other fields, the edit
// form read back from a stored case, and what a submitted form sends.
import { describe, expect, it } from "vitest";
import { decodeLenient } from "../shared/records/decode";
import { CaseSummaryRec } from "../shared/records";
import {
  defaultSecurityLevel, editCaseForm, nameFromFolder, nameProblem, newCaseForm, submission, withArea, withAutoStage,
  withCaseNumber, withFolder, withGroupChip, withRole, withStage, type CaseForm,
} from "./caseForm";

const form = (o: Partial<CaseForm> = {}): CaseForm => ({ ...newCaseForm("saas", ""), ...o });

describe("defaultSecurityLevel", () => {
  const byok = { id: "p1", mode: "byok", has_api_key: true };
  it.each([
    ["an active BYOK profile with its key", { active_profile_id: "p1", profiles: [byok] }, "byok"],
    ["an active BYOK profile without a key", { active_profile_id: "p1", profiles: [{ ...byok, has_api_key: false }] }, "saas"],
    ["a keyed BYOK profile that is not the active one", { active_profile_id: "p2", profiles: [byok, { id: "p2", mode: "local" }] }, "saas"],
    ["no settings yet", null, "saas"],
  ])("%s → %s", (_n, settings, want) => expect(defaultSecurityLevel(settings)).toBe(want));
});

describe("nameFromFolder", () => {
  it.each([
    ["C:\\cases\\Acme_KESTRELMOUND\\", "Acme"],
    ["/srv/nas/Acme_kESTRELmOUND/", "Acme"],
    ["/srv/nas/张三诉李四_kestrelmound", "张三诉李四"],
    ["/srv/nas/张三诉李四", "张三诉李四"],
    ["/srv/nas/kestrelmound_Acme", "kestrelmound_Acme"],
    ["/srv/nas/_KESTRELMOUND//", ""],
    ["D:\\", "D:"],
  ])("%j → %j", (path, want) => expect(nameFromFolder(path)).toBe(want));

  it("fills only a blank name", () => {
    expect(withFolder(form({ name: "  " }), "/x/Acme_KESTRELMOUND").name).toBe("Acme");
    expect(withFolder(form({ name: "已填" }), "/x/Acme").name).toBe("已填");
    expect(withFolder(form(), "/x/Acme").sourceDir).toBe("/x/Acme");
  });
});

describe("choosing an area", () => {
  it.each([
    ["criminal on saas locks to local_only", "saas", "criminal", true, "local_only"],
    ["criminal on byok locks to local_only", "byok", "criminal", true, "local_only"],
    ["criminal on on_premise keeps it", "on_premise", "criminal", true, "on_premise"],
    ["the edit form never changes the level", "saas", "criminal", false, "saas"],
    ["civil keeps saas", "saas", "civil", true, "saas"],
  ] as const)("%s", (_n, level, area, locks, want) => expect(withArea(form({ securityLevel: level }), area, locks, "zh").securityLevel).toBe(want));

  it.each([
    ["a stage the area offers stays", form({ trialStage: "second_instance", stageSource: "manual" }), "criminal", "zh", "second_instance"],
    ["labour arbitration is not criminal: back to first instance", form({ practiceArea: "civil", trialStage: "labor_arbitration" }), "criminal", "zh", "first_instance"],
    ["death penalty review is offered in Chinese only", form({ practiceArea: "criminal", trialStage: "death_penalty_review" }), "civil", "zh", "first_instance"],
  ] as const)("%s", (_n, f, area, lang, want) => expect(withArea(f, area, true, lang).trialStage).toBe(want));

  it("an appellation the new area does not offer goes back to na, one it offers stays", () => {
    const civilPlaintiff = withRole(form({ practiceArea: "civil" }), "plaintiff", "zh");
    expect([civilPlaintiff.role, civilPlaintiff.clientSide]).toEqual(["plaintiff", "plaintiff"]);
    const criminal = withArea(civilPlaintiff, "criminal", true, "zh");
    expect([criminal.role, criminal.clientSide]).toEqual(["na", "na"]);
    expect(withArea(civilPlaintiff, "general", true, "zh").role).toBe("plaintiff");
  });
});

describe("stages and appellations", () => {
  it("a stage button makes the choice manual and resets an appellation it does not offer", () => {
    const f = withStage(withRole(form({ practiceArea: "civil" }), "plaintiff", "zh"), "second_instance", "zh");
    expect([f.trialStage, f.stageSource, f.role, f.clientSide]).toEqual(["second_instance", "manual", "na", "na"]);
  });
  it("back to automatic: the new-case form returns to first instance, the edit form keeps its stage", () => {
    const manual = form({ practiceArea: "civil", trialStage: "retrial", stageSource: "manual" });
    expect([withAutoStage(manual, true, "zh").trialStage, withAutoStage(manual, true, "zh").stageSource]).toEqual(["first_instance", "auto"]);
    expect([withAutoStage(manual, false, "zh").trialStage, withAutoStage(manual, false, "zh").stageSource]).toEqual(["retrial", "auto"]);
  });
  it("an appellation carries its client side", () => {
    const f = withRole(form({ practiceArea: "civil", trialStage: "second_instance" }), "appellee_def", "zh");
    expect([f.role, f.clientSide]).toEqual(["appellee_def", "defendant"]);
    expect(withRole(f, "no_such_role", "zh")).toBe(f);
  });
});

describe("typing a case number", () => {
  it.each([
    ["reads the stage while automatic", form({ practiceArea: "civil" }), "（2026）沪01民终678号", true, "second_instance"],
    ["leaves a manual stage alone", form({ practiceArea: "civil", trialStage: "retrial", stageSource: "manual" }), "（2026）沪01民终678号", true, "retrial"],
    ["the edit form never infers", form({ practiceArea: "civil" }), "（2026）沪01民终678号", false, "first_instance"],
    ["a stage the area does not offer is not taken", form({ practiceArea: "civil" }), "（2026）最高法刑核10203040号", true, "first_instance"],
    ["a number naming no stage changes nothing", form({ practiceArea: "civil", trialStage: "arbitration" }), "ABC-1", true, "arbitration"],
  ] as const)("%s", (_n, f, n, infer, want) => {
    const next = withCaseNumber(f, n, infer, "zh");
    expect(next.caseNumber).toBe(n);
    expect(next.trialStage).toBe(want);
    expect(next.stageSource).toBe(f.stageSource);
  });
  it("an inferred stage resets an appellation it does not offer", () => {
    const f = withCaseNumber(withRole(form({ practiceArea: "civil" }), "plaintiff", "zh"), "（2026）沪01民终678号", true, "zh");
    expect(f.role).toBe("na");
  });
});

describe("the edit form of a stored case", () => {
  const stored = (o: Record<string, unknown>) => decodeLenient(CaseSummaryRec, { id: "case_1", name: "张三诉李四", security_level: "byok", ...o });
  it.each([
    ["a stored appellation the stage offers", { practice_area: "civil", trial_stage: "second_instance", client_party_role: "appellee_def", client_side: "defendant" }, "appellee_def"],
    ["else the first appellation of the stored side", { practice_area: "civil", trial_stage: "second_instance", client_party_role: "plaintiff", client_side: "defendant" }, "appellant_def"],
    ["else na", { practice_area: "civil", trial_stage: "first_instance", client_party_role: "", client_side: "na" }, "na"],
    ["an unknown area reads as general", { practice_area: "tax", trial_stage: "first_instance", client_party_role: "defendant" }, "defendant"],
  ])("%s", (_n, o, role) => expect(editCaseForm(stored(o), "zh").role).toBe(role));

  it("normalises area and stage, and reads a source other than manual as automatic", () => {
    const f = editCaseForm(stored({ practice_area: " Civil ", trial_stage: "retrial_review", trial_stage_source: "inferred", source_dir: "/nas/a", group_name: "顾问" }), "zh");
    expect([f.practiceArea, f.trialStage, f.stageSource, f.sourceDir, f.groupName]).toEqual(["civil", "retrial", "auto", "/nas/a", "顾问"]);
  });
});

describe("what a form sends", () => {
  it.each<[string, Partial<CaseForm>, "new" | "edit", Record<string, unknown>]>([
    [
      "a new case: trimmed texts, blank number, folder and group as none",
      { name: "  张三诉李四 ", caseNumber: "  ", sourceDir: " ", groupName: "" }, "new",
      { name: "张三诉李四", caseNumber: null, sourceDir: null, groupName: null, clientPartyRole: "", clientSide: "na", trialStage: "first_instance", trialStageSource: "auto" },
    ],
    [
      "an edit sends an emptied folder and group as empty texts (unbind, ungroup)",
      { name: "x", sourceDir: "  ", groupName: " " }, "edit",
      { sourceDir: "", groupName: "" },
    ],
    [
      "an edit keeps a folder and group, trimmed",
      { name: "x", sourceDir: " /nas/a ", groupName: " 顾问 ", caseNumber: " (2026)1号 " }, "edit",
      { sourceDir: "/nas/a", groupName: "顾问", caseNumber: "(2026)1号" },
    ],
    [
      "non-litigation has its own stage, no side and no appellation",
      { name: "x", practiceArea: "non_litigation", trialStage: "second_instance", role: "plaintiff", clientSide: "plaintiff" }, "new",
      { trialStage: "non_litigation", clientSide: "na", clientPartyRole: "" },
    ],
    [
      "an appellation sends its role and its side",
      { name: "x", practiceArea: "civil", trialStage: "second_instance", role: "appellant_pl", clientSide: "na" }, "new",
      { clientPartyRole: "appellant_pl", clientSide: "plaintiff" },
    ],
    [
      "an appellation the stage does not offer keeps the held side",
      { name: "x", practiceArea: "civil", role: "crim_victim_rep", clientSide: "defendant" }, "new",
      { clientPartyRole: "crim_victim_rep", clientSide: "defendant" },
    ],
  ])("%s", (_n, o, kind, want) => expect(submission(form(o), kind, "zh")).toMatchObject(want));
});

describe("a blank name", () => {
  it.each([
    ["zh", "general", "请先填写案件名称"],
    ["zh", "non_litigation", "请先填写项目 / 事项名称"],
    ["en", "civil", "Enter a case name first"],
    ["ja", "criminal", "先に案件名を入力してください"],
  ] as const)("in %s for %s says %j", (lang, area, want) => expect(nameProblem(form({ name: " \u3000", practiceArea: area }), lang)).toBe(want));
  it("a name is enough", () => expect(nameProblem(form({ name: "甲" }), "zh")).toBeNull());
});

describe("group chips", () => {
  it("fill the group, and the current group's chip clears it", () => {
    expect(withGroupChip(form(), "顾问").groupName).toBe("顾问");
    expect(withGroupChip(form({ groupName: " 顾问 " }), "顾问").groupName).toBe("");
  });
});
