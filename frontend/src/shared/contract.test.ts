// The front end against the back end's own sources, so the two cannot drift:
// the client's command names equal the command table's, and every record
// shape here has the keys, in order, of the back end's field table of the
// same name.
import { describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import { backend } from "./client";
import { ALL_RECORDS } from "./records";

// The back end's sources, read as text when the test loads.
const SOURCES = import.meta.glob("../../../src/**/*.{cpp,h}", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

/** Every field table of the back end: record name → its keys in declared order. */
function backendFieldTables(): Map<string, string[]> {
  const tables = new Map<string, string[]>();
  for (const text of Object.values(SOURCES)) {
    const re = /RecordSpec<[^>]+>\s+s\("(\w+)",\s*\{([\s\S]*?)\}\);/g;
    for (const m of text.matchAll(re)) {
      const keys = [...m[2].matchAll(/field\("([^"]+)"/g)].map((k) => k[1]);
      tables.set(m[1], keys);
    }
  }
  return tables;
}

/** The command names of the back end's table, built and pending alike. */
function backendCommandNames(): string[] {
  const table = SOURCES["../../../src/lib/router/command_table.cpp"] ?? "";
  return [...table.matchAll(/^\s*\{"([a-z0-9_]+)",\s+CommandKind::/gm)].map((m) => m[1]);
}

describe("the client and the command table", () => {
  it("name the same commands", async () => {
    const { calls } = installFakeBridge();
    for (const [k, m] of Object.entries(backend)) {
      if (!k.startsWith("on")) await (m as (...a: unknown[]) => Promise<unknown>)({}, {}, {}, {}).catch(() => undefined);
    }
    const client = [...new Set(calls.map((c) => c.command))].sort();
    const table = [...new Set(backendCommandNames())].sort();
    expect(table.length).toBeGreaterThan(100);
    expect(client.filter((n) => !table.includes(n)), "sent by the client, unknown to the back end").toEqual([]);
    expect(table.filter((n) => !client.includes(n)), "in the back end's table, without a client method").toEqual([]);
  });
});

describe("record shapes and the back end's field tables", () => {
  const tables = backendFieldTables();
  // Shapes the back end writes without a field table (assembled answers) are
  // held to captured answers instead (records.test.ts).
  const withoutTable = new Set([
    "SettingsView", "QueuedImportItem", "BatchImportStarted", "CourtLiveSessionStatus", "ExportReportResult",
    "NativeSheetData", "NativeDocPayload", "DroppedFilesStaged", "CaseRelocation",
    // Written by the model probe script, or assembled by the install-all command.
    "ProfileTestResult", "DiscoveredModel", "DiscoveredEndpoint", "LocalModelDiscovery", "McpInstallAllResult",
  ]);

  it("finds the field tables", () => {
    expect(tables.size).toBeGreaterThan(40);
    expect(tables.get("DocumentSummary")?.[0]).toBe("doc_id");
  });

  it.each(ALL_RECORDS.filter((r) => !withoutTable.has(r.name)).map((r) => [r.name, r] as const))("%s has the table's keys in order", (name, r) => {
    expect(tables.has(name), `no field table named ${name}`).toBe(true);
    expect([...r.keys]).toEqual(tables.get(name));
  });
});
