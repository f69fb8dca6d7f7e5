// The zone check over a small front end built in a temporary folder: a clean
// tree passes; a view importing another view, shared/ importing a view, an
// import cycle and a stale crossings line each fail naming the rule.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";
import { checkZones } from "./check_zones.mjs";

function tree(extra = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "km-zones-"));
  const files = {
    "main.tsx": 'import { AppRoot } from "./frame/AppRoot";\n',
    "frame/AppRoot.tsx": 'import { Reader } from "../reader/Reader";\nimport { Notes } from "../notes/Notes";\n',
    "reader/Reader.tsx": 'import { backend } from "../shared/client";\nimport type { Page } from "./page";\nimport "./reader.css";\n',
    "reader/page.ts": "export type Page = { n: number };\n",
    "notes/Notes.tsx": 'import { invoke } from "../backend/host";\nimport { fmt } from "../shared/format";\n',
    "notes/Notes.test.tsx": 'import { Reader } from "../reader/Reader";\n',
    "shared/client.ts": 'import { invoke } from "../backend/host";\n',
    "shared/format.ts": "export const fmt = 1;\n",
    "backend/host.ts": "export const invoke = 1;\n",
    ...extra,
  };
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
  return root;
}

test("a tree that keeps the zones passes (tests may import any view)", () => {
  assert.deepEqual(checkZones(tree()), []);
});

test("each break of the zones fails naming file, line and rule", () => {
  const cases = [
    ["notes/Notes.tsx", 'import { fmt } from "../shared/format";\nimport { Reader } from "../reader/Reader";\n', "src/notes/Notes.tsx:2: imports src/reader/Reader.tsx", "zone rule"],
    ["notes/Notes.tsx", 'export { Reader } from "../reader/Reader";\n', "src/notes/Notes.tsx:1:", "zone rule"],
    ["notes/lazy.ts", 'const m = () => import("../reader/Reader");\n', "src/notes/lazy.ts:1:", "zone rule"],
    ["notes/up.ts", 'import type { X } from "../frame/AppRoot";\n', "zone `frame` from zone `notes`", "zone rule"],
    ["shared/format.ts", 'import type { Page } from "../reader/page";\n', "zone `reader` from zone `shared`", "zone rule"],
    ["reader/page.ts", 'import type { R } from "./Reader";\nexport type Page = { n: number };\n', "import cycle: src/reader/Reader.tsx -> src/reader/page.ts -> src/reader/Reader.tsx", "reach itself"],
  ];
  for (const [file, text, where, rule] of cases) {
    const problems = checkZones(tree({ [file]: text }));
    assert.equal(problems.length, 1, `${file}: ${problems.join("\n")}`);
    assert.ok(problems[0].includes(where), problems[0]);
    assert.ok(problems[0].includes(rule), problems[0]);
  }
});

test("a listed crossing passes; a listed one that is gone fails", () => {
  const root = tree({ "notes/Notes.tsx": 'import { Reader } from "../reader/Reader";\n' });
  assert.deepEqual(checkZones(root, new Set(["notes/Notes.tsx -> reader/Reader.tsx"])), []);
  const stale = checkZones(tree(), new Set(["notes/Notes.tsx -> reader/Reader.tsx"]));
  assert.equal(stale.length, 1);
  assert.match(stale[0], /no longer happens/);
});
