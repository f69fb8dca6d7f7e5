// The switcher's list: the known groups and their order, the filter, and the
// sections the drop-down shows while filtering and collapsing.
import { describe, expect, it } from "vitest";
import { knownGroups, switcherLayout, toggleCollapsed, UNGROUPED_KEY } from "./switcher";

type C = { id: string; name: string; case_number: string | null; group_name: string };
const k = (id: string, name: string, group = "", caseNumber: string | null = null): C => ({ id, name, case_number: caseNumber, group_name: group });

describe("knownGroups", () => {
  it.each([
    ["listed names trimmed, empty and repeated ones dropped", [" 顾问 ", "", "顾问", "知产"], [], ["顾问", "知产"]],
    ["cases' groups not listed follow in case order", ["知产"], [k("1", "a", " 刑事 "), k("2", "b", "知产"), k("3", "c", "民事"), k("4", "d", "刑事")], ["知产", "刑事", "民事"]],
    ["no groups anywhere", [], [k("1", "a"), k("2", "b", "  ")], []],
  ])("%s", (_n, listed, cases, want) => expect(knownGroups(listed, cases)).toEqual(want));
});

describe("switcherLayout", () => {
  const cases = [k("1", "张三诉李四", "顾问", "（2026）沪01民初1号"), k("2", "Acme 并购", "知产"), k("3", "王五案", ""), k("4", "赵六案", "顾问")];
  const groups = ["顾问", "知产", "空组"];
  const shape = (l: ReturnType<typeof switcherLayout<C>>) =>
    l.kind === "grouped" ? l.sections.map((s) => [s.key, s.cases.map((c) => c.id), s.collapsed]) : l.kind === "flat" ? l.cases.map((c) => c.id) : l.kind;

  it.each<[string, C[], string[], string, Record<string, boolean>, unknown]>([
    ["no cases and no groups: the empty hint", [], [], "", {}, "empty"],
    ["no groups: every case in list order", [k("b", "B"), k("a", "A")], [], "", {}, ["b", "a"]],
    ["no groups and no match: an empty flat list", [k("b", "B")], [], "zzz", {}, []],
    ["a group with no case still shows without a filter", [], ["空组"], "", {}, [["空组", [], false]]],
    [
      "groups in order, empty ones kept, ungrouped last",
      cases, groups, "", {},
      [["顾问", ["1", "4"], false], ["知产", ["2"], false], ["空组", [], false], [UNGROUPED_KEY, ["3"], false]],
    ],
    [
      "a filter matching a group's name but none of its cases keeps its header with an empty body",
      cases, groups, "空", {},
      [["空组", [], false]],
    ],
    [
      "the filter is trimmed and lower-cased, and matches name, case number and group",
      cases, groups, "  ACME ", {},
      [["知产", ["2"], false]],
    ],
    ["a case number matches", cases, groups, "民初1", {}, [["顾问", ["1"], false]]],
    ["a group name matches its cases too", cases, groups, "顾问", {}, [["顾问", ["1", "4"], false]]],
    [
      "collapsed sections stay collapsed without a filter, the ungrouped one by its own key",
      cases, groups, "", { 顾问: true, [UNGROUPED_KEY]: true },
      [["顾问", ["1", "4"], true], ["知产", ["2"], false], ["空组", [], false], [UNGROUPED_KEY, ["3"], true]],
    ],
    ["a collapsed group opens while a filter is typed", cases, groups, "赵", { 顾问: true }, [["顾问", ["4"], false]]],
    ["no ungrouped section without ungrouped cases", [k("1", "a", "顾问")], ["顾问"], "", {}, [["顾问", ["1"], false]]],
    ["a case whose group is only spaces is ungrouped", [k("1", "a", "   ")], ["顾问"], "", {}, [["顾问", [], false], [UNGROUPED_KEY, ["1"], false]]],
    ["grouped and nothing matches: no sections", cases, groups, "zzz", {}, []],
  ])("%s", (_n, list, gs, filter, collapsed, want) => expect(shape(switcherLayout(list, gs, filter, collapsed))).toEqual(want));

  it("reads no inherited property as a stored collapse", () => {
    const l = switcherLayout([k("1", "a", "constructor")], ["constructor"], "", {});
    expect(l.kind === "grouped" && l.sections[0].collapsed).toBe(false);
  });
});

describe("toggleCollapsed", () => {
  it.each([
    ["collapses an open section", {}, "顾问", { 顾问: true }],
    ["opens a collapsed one, removing its key", { 顾问: true, 知产: true }, "顾问", { 知产: true }],
    ["keeps a group called __proto__ as a plain key", {}, "__proto__", JSON.parse('{"__proto__":true}')],
  ])("%s", (_n, before, key, want) => {
    const next = toggleCollapsed(before, key);
    expect(JSON.stringify(next)).toBe(JSON.stringify(want));
    expect(Object.getPrototypeOf(next)).toBe(Object.prototype);
  });
});
