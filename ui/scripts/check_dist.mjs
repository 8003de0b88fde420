// Checks the built page: index.html carries no inline script or style, and every class that the
// tests drew or that the sources name literally is defined by the built stylesheet.
//   node scripts/check_dist.mjs [class-log-folder]
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const dist = join(root, "dist");
const problems = [];

const html = readFileSync(join(dist, "index.html"), "utf8");
for (const [what, pattern] of [
  ["inline script", /<script\b(?![^>]*\bsrc=)[^>]*>/i],
  ["style element", /<style\b/i],
  ["style attribute", /\sstyle\s*=/i],
  ["event handler attribute", /\son[a-z]+\s*=/i],
]) {
  if (pattern.test(html)) problems.push(`index.html has an ${what}`);
}
const scripts = html.match(/<script\b[^>]*type="module"[^>]*src="[^"]+"/g) ?? [];
const sheets = html.match(/<link\b[^>]*rel="stylesheet"[^>]*href="[^"]+"/g) ?? [];
if (scripts.length !== 1 || sheets.length !== 1) {
  problems.push(`index.html loads ${scripts.length} scripts and ${sheets.length} stylesheets`);
}

const css = readdirSync(join(dist, "assets"))
  .filter((f) => f.endsWith(".css"))
  .map((f) => readFileSync(join(dist, "assets", f), "utf8"))
  .join("\n");
const defined = new Set([...css.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)].map((m) => m[1]));

const used = new Map(); // class -> where it was seen
const log = process.argv[2];
if (log) {
  for (const f of readdirSync(log)) {
    for (const name of JSON.parse(readFileSync(join(log, f), "utf8"))) used.set(name, "drawn by a test");
  }
}
function walk(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== "testing") walk(path);
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name)) {
      const text = readFileSync(path, "utf8");
      for (const m of text.matchAll(/className="([^"]*)"/g)) {
        for (const name of m[1].split(/\s+/).filter(Boolean)) used.set(name, path.slice(root.length));
      }
    }
  }
}
walk(join(root, "src"));

for (const [name, where] of [...used].sort()) {
  if (!defined.has(name)) problems.push(`class "${name}" (${where}) is not in the stylesheet`);
}

if (problems.length) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
console.log(`built page ok: ${used.size} classes used, all defined; no inline script or style`);
