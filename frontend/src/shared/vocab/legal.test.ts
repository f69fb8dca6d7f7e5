// The legal vocabulary by behaviour: every area, role and stage has a label in
// each language; codes are normalised and unknown ones fall back; menus follow
// the interface language; the stage is read from case numbers; the badge.
import { describe, expect, it } from "vitest";
import {
  appellateRoleLabel, caseNumberPlaceholder, caseStageBadge, clientPartyRoleOptions, clientSideOptions, graphNodeBadge,
  inferTrialStage, normalizePracticeArea, normalizeTrialStage, PARTY_ROLES, partyRoleLabel, partySideLabels,
  PRACTICE_AREAS, practiceAreaProfile, practiceAreaProfiles, STAGE_GROUPS, trialStageLabel, trialStageOptions,
} from "./legal";

const LANGS = ["zh", "en", "ja"] as const;
const han = /[\u4e00-\u9fff]/;

describe("practice areas", () => {
  it.each([
    [" Civil ", "civil"], ["CRIMINAL", "criminal"], ["labor", "general"], ["", "general"], [null, "general"],
    [42, "general"], ["non_litigation", "non_litigation"], ["constructor", "general"],
  ])("normalises %j to %s", (v, want) => expect(normalizePracticeArea(v)).toBe(want));

  it("lists the five profiles in menu order, each complete in every language", () => {
    for (const lang of LANGS) {
      const profiles = practiceAreaProfiles(lang);
      expect(profiles.map((p) => p.id)).toEqual([...PRACTICE_AREAS]);
      for (const p of profiles) {
        const texts = [
          p.label, p.shortLabel, p.description, p.caseNumberLabel, ...Object.values(p.partyColumns),
          ...Object.values(p.graphLanes), ...Object.values(p.graphNodeBadges), ...Object.values(p.roles).map((r) => r.label),
        ];
        expect(texts.every((t) => t.trim().length > 0), `${lang} ${p.id}`).toBe(true);
        if (lang === "en") expect(texts.filter((t) => han.test(t)), `${p.id}`).toEqual([]);
        expect(Object.keys(p.roles)).toEqual([...PARTY_ROLES]);
      }
    }
  });

  it("labels the areas as the menus show them", () => {
    expect(practiceAreaProfiles("zh").map((p) => p.label)).toEqual(["通用", "民事", "刑事", "行政", "非诉"]);
    expect(practiceAreaProfile("non_litigation", "en").shortLabel).toBe("Corp/M&A");
    expect(practiceAreaProfile("unknown", "en").label).toBe("General");
  });
});

describe("party roles and graph badges", () => {
  it.each([
    ["criminal", "plaintiff", "zh", "控方 / 被害人"],
    ["criminal", undefined, "zh", "涉案人员"],
    ["criminal", "  ", "zh", "涉案人员"],
    ["civil", "judge", "en", "Related Entity"],
    ["civil", "toString", "en", "Related Entity"],
    ["non_litigation", "witness", "ja", "立会人"],
  ])("%s / %j in %s reads %s", (area, role, lang, want) => {
    expect(partyRoleLabel(area, role, lang as "zh").label).toBe(want);
  });

  it("colours a role the same in every area", () => {
    const cls = PRACTICE_AREAS.map((a) => partyRoleLabel(a, "plaintiff").cls);
    expect(new Set(cls).size).toBe(1);
    expect(partyRoleLabel("civil", "plaintiff").cls).not.toBe(partyRoleLabel("civil", "defendant").cls);
  });

  it("names a graph node by the area, an unknown category by the fixed badge of 'other'", () => {
    expect(graphNodeBadge("criminal", "subject", "en").badge).toBe("Charges / Assets");
    expect(graphNodeBadge("civil", "planet", "en")).toMatchObject({ badge: "关联主体", accent: "#737373" });
    expect(graphNodeBadge("civil", "defendant", "zh").fg).toBe("var(--km-seal)");
  });

  it("offers the three sides of the organise view", () => {
    expect(partySideLabels("en").map((s) => s.label)).toEqual(["Plaintiff / Claimant", "Defendant / Respondent", "Third Party"]);
  });

  it.each([
    ["criminal_defendant", "criminal", null],
    ["criminal_defendant", " Criminal ", null],
    ["criminal_defendant", "civil", "被告人"],
    ["", "civil", null],
    ["appellant", "civil", "上诉人"],
    ["unknown_role", "civil", null],
    ["__proto__", "civil", null],
  ])("the procedural role %j in %s is %j", (role, area, want) => expect(appellateRoleLabel(role, area, "zh")).toBe(want));
});

describe("trial stages", () => {
  it.each([
    ["interlocutory_appeal", "civil", "second_instance"],
    ["retrial_review", "civil", "retrial"],
    ["collateral_review", "criminal", "retrial"],
    ["retrial", "non_litigation", "non_litigation"],
    ["death_penalty_review", "criminal", "death_penalty_review"],
    ["", "civil", "first_instance"],
    ["non_litigation", "civil", "first_instance"],
    [" second_instance ", "civil", "second_instance"],
  ])("%j in %s is the group %s", (stage, area, want) => expect(normalizeTrialStage(stage, area)).toBe(want));

  it("labels every stage group in every language", () => {
    for (const g of STAGE_GROUPS) for (const lang of LANGS) expect(trialStageLabel(g, lang).length).toBeGreaterThan(0);
    expect(trialStageLabel("interlocutory_appeal", "en")).toBe("2nd Inst. / Appeal");
    expect(trialStageLabel("non_litigation", "zh")).toBe("非诉");
  });

  it("offers death penalty review in Chinese and a third instance in English and Japanese", () => {
    const ids = (lang: "zh" | "en" | "ja") => trialStageOptions("criminal", lang).map((o) => o.id);
    expect(ids("zh")).toContain("death_penalty_review");
    expect(ids("zh")).not.toContain("third_instance");
    expect(ids("en")).not.toContain("death_penalty_review");
    expect(trialStageOptions("criminal", "en").find((o) => o.id === "third_instance")?.label).toBe("3rd Instance / Final Appeal");
    expect(trialStageOptions("general", "zh").map((o) => o.id)).toContain("labor_arbitration");
    expect(trialStageOptions("civil", "ja").map((o) => o.id)).not.toContain("labor_arbitration");
    expect(trialStageOptions("non_litigation", "zh")).toEqual([]);
    // No option is ever shown as the placeholder dash.
    for (const a of PRACTICE_AREAS) for (const l of LANGS) expect(trialStageOptions(a, l).some((o) => o.label === "—")).toBe(false);
  });
});

describe("client roles and sides", () => {
  it("names the party below in the second instance of an administrative case", () => {
    const opts = clientPartyRoleOptions("administrative", "second_instance", "zh");
    expect(opts[0]).toEqual({ id: "appellant_def", label: "上诉人（一审被告/行政机关）", clientSide: "defendant" });
    expect(clientPartyRoleOptions("civil", "second_instance", "zh")[1].label).toBe("上诉人（一审原告）");
    // The English labels of the four second-instance options are fixed.
    expect(clientPartyRoleOptions("administrative", "second_instance", "en")[0].label).toBe("Defendant-Appellant");
    expect(clientPartyRoleOptions("civil", "interlocutory_appeal", "ja")[2].label).toBe("被控訴人（一審原告）");
  });

  it.each([
    ["criminal", "first_instance", "defender"],
    ["criminal", "labor_arbitration", "defender"],
    ["criminal", "death_penalty_review", "death_review_or_final_defender"],
    ["civil", "labor_arbitration", "labor_claimant"],
    ["administrative", "admin_review", "claimant"],
    ["administrative", "first_instance", "admin_plaintiff"],
    ["general", "", "plaintiff"],
    ["civil", "preservation_enforcement", "enforcement_applicant"],
  ])("%s at %j begins with %s and ends with 'na'", (area, stage, first) => {
    const opts = clientPartyRoleOptions(area, stage, "en");
    expect(opts[0].id).toBe(first);
    expect(opts[opts.length - 1]).toEqual({ id: "na", label: "Undecided", clientSide: "na" });
  });

  it("gives non-litigation no roles and no sides, and every other area its sides with 'na' last", () => {
    expect(clientPartyRoleOptions("non_litigation", "first_instance")).toEqual([]);
    expect(clientSideOptions("non_litigation")).toEqual([]);
    expect(clientSideOptions("criminal", "zh").map((o) => o.id)).toEqual(["defender", "victim_rep", "na"]);
    expect(clientSideOptions("general", "ja").map((o) => o.label)).toEqual(["原告", "被告", "申立人", "相手方・被申立人", "未定"]);
  });
});

describe("case numbers", () => {
  it.each([
    ["（2026）沪01民终678号", "second_instance"],
    ["令和6年（ワ）第12345号", "first_instance"],
    ["令和6年( ワ )第12345号", "first_instance"],
    ["Case No. 1:26-cv-01234", "first_instance"],
    ["case no. 1:26-CR-00108", "first_instance"],
    ["Case No. abc-cv-x", null],
    ["（2026）京刑申66号", "retrial"],
    ["（2026）最高法刑核10203040号", "death_penalty_review"],
    ["京朝劳人仲字〔2026〕第12345号", "labor_arbitration"],
    ["（2026）沪0115执5600号", "preservation_enforcement"],
    ["（2026）京仲案字第0890号", "arbitration"],
    ["沪府复字（2026）第105号", "admin_review"],
    ["令和6年（あ）第318号", "third_instance"],
    ["  ", null],
    ["合同纠纷", null],
  ])("reads %j as %j", (n, want) => expect(inferTrialStage(n)).toBe(want));

  it("gives the placeholder of the area and stage", () => {
    expect(caseNumberPlaceholder("criminal", "second_instance", "zh")).toBe("例如：（2026）沪01刑终108号");
    expect(caseNumberPlaceholder("administrative", "second_instance", "ja")).toBe("例：令和6年（行コ）第88号");
    expect(caseNumberPlaceholder("civil", "retrial", "en")).toBe("e.g. Retrial Petition No. 26-1024");
    expect(caseNumberPlaceholder("general", "labor_arbitration", "en")).toBe("e.g. JingChao Labor Arb. [2026] No. 12345");
    expect(caseNumberPlaceholder("civil", "first_instance", "zh")).toBe("例如：（2026）沪0120民初32146号");
    expect(caseNumberPlaceholder("non_litigation", "arbitration", "zh")).toBe("例如：（2026）沪0120民初32146号");
  });
});

describe("the case's stage badge", () => {
  it.each([
    ["first instance, side plaintiff, no role", { practice_area: "civil", trial_stage: "first_instance", client_side: "plaintiff", client_party_role: "" }, "原告方"],
    ["second instance with a role", { trial_stage: "second_instance", client_party_role: "appellant_def" }, "二审 · 上诉人(原审被告)"],
    ["non-litigation", { practice_area: "non_litigation", client_side: "plaintiff" }, null],
    ["first instance, nothing chosen", { trial_stage: "", client_side: "na" }, null],
    ["retrial without a role or side", { trial_stage: "retrial" }, "再审"],
    ["an unknown stage with a side", { trial_stage: "moon_court", client_side: "defendant" }, "被告方"],
    ["the role wins over the side, trimmed", { trial_stage: "arbitration", client_party_role: " claimant ", client_side: "defendant" }, "商事仲裁 · 申请人"],
  ])("%s", (_n, c, want) => expect(caseStageBadge(c, "zh")).toBe(want));

  it("follows the language", () => {
    expect(caseStageBadge({ trial_stage: "second_instance", client_party_role: "appellant_def" }, "en")).toBe("Appeal · Def.-Appellant");
  });
});
