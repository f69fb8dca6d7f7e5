// Bus rules: insertion order, exact unsubscribe, removal during an emit.
import { describe, expect, it } from "vitest";
import { EVENT_DATA_MUTATED, PageEventBus } from "./bus";

describe("PageEventBus", () => {
  it("calls handlers in the order added with the same payload", () => {
    const bus = new PageEventBus();
    const seen: string[] = [];
    const payload = { caseId: "c1" };
    bus.on(EVENT_DATA_MUTATED, (p) => seen.push("a" + (p === payload)));
    bus.on(EVENT_DATA_MUTATED, (p) => seen.push("b" + (p === payload)));
    bus.emit(EVENT_DATA_MUTATED, payload);
    expect(seen).toEqual(["atrue", "btrue"]);
  });

  it("unsubscribe removes exactly that handler, and twice is harmless", () => {
    const bus = new PageEventBus();
    const seen: string[] = [];
    const h1 = () => seen.push("1");
    const off1 = bus.on(EVENT_DATA_MUTATED, h1);
    bus.on(EVENT_DATA_MUTATED, () => seen.push("2"));
    off1();
    off1();
    bus.emit(EVENT_DATA_MUTATED, { caseId: "x" });
    expect(seen).toEqual(["2"]);
  });

  it("a handler removed by an earlier handler in the same emit is not called", () => {
    const bus = new PageEventBus();
    const seen: string[] = [];
    let offB = () => {};
    bus.on(EVENT_DATA_MUTATED, () => {
      seen.push("a");
      offB();
    });
    offB = bus.on(EVENT_DATA_MUTATED, () => seen.push("b"));
    bus.emit(EVENT_DATA_MUTATED, { caseId: "x" });
    expect(seen).toEqual(["a"]);
  });

  it("emitting without handlers does nothing; a throwing handler is not caught", () => {
    const bus = new PageEventBus();
    expect(() => bus.emit(EVENT_DATA_MUTATED, { caseId: "x" })).not.toThrow();
    bus.on(EVENT_DATA_MUTATED, () => {
      throw new Error("boom");
    });
    expect(() => bus.emit(EVENT_DATA_MUTATED, { caseId: "x" })).toThrow("boom");
  });
});
