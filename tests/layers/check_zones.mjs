// The front end's zone rule over its import graph: a view folder imports
// shared/, the back-end door (backend/) and its own files; frame/ composes
// the views; shared/ and backend/ import no view; and no file reaches itself
// through its imports (type-only imports count: they tie the files as well).
//
//   node check_zones.mjs <frontend/src>      exit 0 when the graph keeps the rule
//
// The view-to-view crossings that predate the check are listed in
// zone_crossings.txt, one "from-file -> to-file" a line: the check fails on
// any crossing not listed there, and on a listed one that is gone, so the list
// only shrinks.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const RULE = "zone rule: a view imports shared/, backend/ and its own folder; frame/ composes the views";
const SOURCE = /\.(ts|tsx|mts)$/;
const TEST = /(\.(test|bench)\.(ts|tsx|mts)$)|(^|\/)(fixtures|test)\//;
// Folders every view may import, and what they may import themselves.
const SHARED_ZONES = new Set(["shared", "backend"]);
const FRAME = "frame";

// Returns every source file under `root`, relative, with forward slashes.
function sources(root, rel = "") {
  const out = [];
  for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    const child = rel ? `${rel}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...sources(root, child));
    else if (SOURCE.test(entry.name) && !entry.name.endsWith(".d.ts")) out.push(child);
  }
  return out.sort();
}

// Returns the relative specifiers a file imports, with their line numbers.
function imports(text) {
  const found = [];
  const pattern = /(?:\bimport\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?|\bexport\s+(?:type\s+)?[\w*{}\s,$]+?\s+from\s+|\bimport\s*\(\s*)["']([^"']+)["']/g;
  for (const match of text.matchAll(pattern)) {
    if (!match[1].startsWith(".")) continue;
    found.push({ spec: match[1], line: text.slice(0, match.index).split("\n").length });
  }
  return found;
}

// Returns the file a relative specifier names, or null (an asset, a CSS file).
function resolve(root, from, spec) {
  const base = path.posix.normalize(path.posix.join(path.posix.dirname(from), spec));
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}.mts`, `${base}/index.ts`, `${base}/index.tsx`]) {
    if (SOURCE.test(candidate) && fs.existsSync(path.join(root, candidate))) return candidate;
  }
  return null;
}

// A file's zone: its top folder, or "" for the entry files beside them.
const zoneOf = (file) => (file.includes("/") ? file.slice(0, file.indexOf("/")) : "");

export function checkZones(root, crossings = new Set()) {
  const problems = [];
  const graph = new Map();
  const used = new Set();
  for (const file of sources(root)) {
    if (TEST.test(file)) continue;
    const edges = [];
    for (const { spec, line } of imports(fs.readFileSync(path.join(root, file), "utf8"))) {
      const target = resolve(root, file, spec);
      if (!target || TEST.test(target)) continue;
      edges.push(target);
      const from = zoneOf(file);
      const to = zoneOf(target);
      // The entry files and frame/ may import anything; every other folder
      // its own files and the shared zones (which import no view).
      if (from === "" || from === FRAME || from === to || SHARED_ZONES.has(to)) continue;
      const key = `${file} -> ${target}`;
      if (crossings.has(key)) { used.add(key); continue; }
      problems.push(`src/${file}:${line}: imports src/${target} (zone \`${to}\` from zone \`${from}\`): ${RULE}`);
    }
    graph.set(file, edges);
  }
  for (const key of crossings) {
    if (!used.has(key)) problems.push(`zone_crossings.txt: "${key}" no longer happens: remove the line`);
  }
  problems.push(...cycles(graph));
  return problems;
}

// Returns one line per import cycle found (each cycle reported once).
function cycles(graph) {
  const out = [];
  const state = new Map();  // 1 = on the current path, 2 = done
  const seen = new Set();
  const visit = (file, trail) => {
    state.set(file, 1);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 1) {
        // Reported from its first file in name order, so a cycle reads the
        // same whichever file the walk entered it by.
        const ring = trail.slice(trail.indexOf(next));
        const start = ring.indexOf([...ring].sort()[0]);
        const loop = [...ring.slice(start), ...ring.slice(0, start), ring[start]];
        const key = [...ring].sort().join("|");
        if (!seen.has(key)) {
          seen.add(key);
          out.push(`import cycle: ${loop.map((f) => `src/${f}`).join(" -> ")}: no file may reach itself through its imports`);
        }
      } else if (!state.has(next)) {
        visit(next, [...trail, next]);
      }
    }
    state.set(file, 2);
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file, [file]);
  return out;
}

export function readCrossings(file) {
  if (!fs.existsSync(file)) return new Set();
  return new Set(fs.readFileSync(file, "utf8").split("\n").map((l) => l.trim()).filter((l) => l && !l.startsWith("#")));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = process.argv[2];
  if (!root) {
    console.error("usage: node check_zones.mjs <frontend/src> [crossings-file]");
    process.exit(2);
  }
  const listFile = process.argv[3] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), "zone_crossings.txt");
  const problems = checkZones(root, readCrossings(listFile));
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`${problems.length} import(s) break the zone rule`);
    process.exit(1);
  }
  console.log("every import keeps the zone rule");
}
