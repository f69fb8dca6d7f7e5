// The loading rules every case view shares: load for the case, keep what is
// shown when a refresh fails, reload on a data change of its own case only,
// drop answers that arrive after the case changed or the view went, and show
// a view's own edit until the next answer.
import { describe, expect, it } from "vitest";
import { EVENT_DATA_MUTATED, PageEventBus } from "./bus";
import { CaseDataLoader } from "./useCaseData";

/** A load whose answers the test hands out one by one. */
function controlledLoad() {
  const pending: { caseId: string; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const load = (caseId: string) =>
    new Promise<string>((resolve, reject) => {
      pending.push({ caseId, resolve, reject });
    });
  return { load, pending };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

function setup() {
  const bus = new PageEventBus();
  const { load, pending } = controlledLoad();
  const loader = new CaseDataLoader(load, bus);
  return { bus, loader, pending, state: () => loader.getSnapshot() };
}

describe("CaseDataLoader", () => {
  it("loads for its case and shows the answer", async () => {
    const { loader, pending, state } = setup();
    loader.start("c1");
    expect(state()).toMatchObject({ caseId: "c1", data: null, loading: true });
    pending[0].resolve("docs of c1");
    await flush();
    expect(state()).toEqual({ caseId: "c1", data: "docs of c1", error: null, loading: false });
  });

  it("keeps what it shows when a refresh fails, says why, and clears the failure on the next success", async () => {
    const { loader, pending, state } = setup();
    loader.start("c1");
    pending[0].resolve("v1");
    await flush();
    loader.reload();
    pending[1].reject("读取失败: database is locked");
    await flush();
    expect(state()).toMatchObject({ data: "v1", error: "读取失败: database is locked", loading: false });
    loader.reload();
    pending[2].resolve("v2");
    await flush();
    expect(state()).toMatchObject({ data: "v2", error: null });
  });

  it("shows a view's own edit at once until the next answer replaces it, and a reload settles with its load", async () => {
    const { loader, pending, state } = setup();
    loader.update(() => "edit without a case");
    expect(state().data).toBeNull();
    loader.start("c1");
    pending[0].resolve("v1");
    await flush();
    loader.update((shown) => `${shown} + moved person`);
    expect(state()).toMatchObject({ caseId: "c1", data: "v1 + moved person", loading: false });
    let settled = false;
    const reloaded = loader.reload().then(() => (settled = true));
    loader.update((shown) => `${shown} + drawn graph`);
    expect(state()).toMatchObject({ data: "v1 + moved person + drawn graph", loading: true });
    await flush();
    expect(settled).toBe(false);
    pending[1].resolve("v2");
    await reloaded;
    expect(state()).toMatchObject({ data: "v2", loading: false });
  });

  it("a load that throws at once is a failure, not a crash", async () => {
    const loader = new CaseDataLoader<string>(() => {
      throw new Error("bridge gone");
    }, new PageEventBus());
    loader.start("c1");
    await flush();
    expect(loader.getSnapshot()).toMatchObject({ error: "bridge gone", loading: false });
  });

  it("reloads on a data change of its own case only", async () => {
    const { bus, loader, pending } = setup();
    loader.start("c1");
    bus.emit(EVENT_DATA_MUTATED, { caseId: "c2" });
    expect(pending).toHaveLength(1);
    bus.emit(EVENT_DATA_MUTATED, { caseId: "c1" });
    expect(pending.map((p) => p.caseId)).toEqual(["c1", "c1"]);
  });

  it("drops the answer of a case it no longer shows, and never shows one case's data under another", async () => {
    const { loader, pending, state } = setup();
    loader.start("c1");
    pending[0].resolve("v1");
    await flush();
    loader.start("c2");
    expect(state()).toMatchObject({ caseId: "c2", data: null });
    loader.start("c3");
    pending[1].resolve("late answer for c2");
    pending[2].resolve("v3");
    await flush();
    expect(state()).toMatchObject({ caseId: "c3", data: "v3" });
  });

  it("keeps only the newest of overlapping loads of one case", async () => {
    const { loader, pending, state } = setup();
    loader.start("c1");
    loader.reload();
    pending[1].resolve("new");
    pending[0].resolve("old");
    await flush();
    expect(state().data).toBe("new");
  });

  it("after stop, neither answers nor bus events change anything", async () => {
    const { bus, loader, pending, state } = setup();
    loader.start("c1");
    loader.stop();
    pending[0].resolve("late");
    bus.emit(EVENT_DATA_MUTATED, { caseId: "c1" });
    await flush();
    expect(pending).toHaveLength(1);
    expect(state()).toMatchObject({ data: null, loading: false });
  });

  it("restarting on the same case keeps what is shown while it reloads (a filter changed)", async () => {
    const { loader, pending, state } = setup();
    loader.start("c1");
    pending[0].resolve("all");
    await flush();
    loader.start("c1");
    expect(state()).toMatchObject({ data: "all", loading: true });
  });

  it("without a case it shows nothing and loads nothing", () => {
    const { loader, pending, state } = setup();
    loader.start(null);
    loader.reload();
    expect(pending).toHaveLength(0);
    expect(state()).toEqual({ caseId: null, data: null, error: null, loading: false });
  });

  it("tells its subscribers of every change", async () => {
    const { loader, pending } = setup();
    const seen: (string | null)[] = [];
    const off = loader.subscribe(() => seen.push(loader.getSnapshot().data));
    loader.start("c1");
    pending[0].resolve("v");
    await flush();
    expect(seen[seen.length - 1]).toBe("v");
    const before = seen.length;
    off();
    loader.reload();
    expect(seen).toHaveLength(before);
  });
});
