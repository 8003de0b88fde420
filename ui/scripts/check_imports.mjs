// Checks that the page's modules import one another without a circle (type imports count too).
//   node scripts/check_imports.mjs
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const src = fileURLToPath(new URL("../src", import.meta.url));
const IMPORT = /(?:import|export)\s[^"';]*?from\s*["']([^"']+)["']|import\s*\(\s*["']([^"']+)["']\s*\)/g;

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

// The file a relative import names; packages are outside the graph.
function target(from, name) {
  if (!name.startsWith(".")) return undefined;
  const base = resolve(dirname(from), name);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find(
    (f) => existsSync(f) && statSync(f).isFile(),
  );
}

const imports = new Map(
  sources(src).map((file) => {
    const names = [...readFileSync(file, "utf8").matchAll(IMPORT)].map((m) => m[1] ?? m[2]);
    return [file, [...new Set(names.map((n) => target(file, n)).filter(Boolean))]];
  }),
);

const circles = [];
const done = new Set();
const path = [];
function visit(file) {
  path.push(file);
  for (const next of imports.get(file) ?? []) {
    const at = path.indexOf(next);
    if (at >= 0) circles.push([...path.slice(at), next]);
    else if (!done.has(next)) visit(next);
  }
  path.pop();
  done.add(file);
}
for (const file of imports.keys()) if (!done.has(file)) visit(file);

for (const circle of circles) console.error(`import circle: ${circle.map((f) => relative(src, f)).join(" → ")}`);
process.exit(circles.length > 0 ? 1 : 0);
