// Main window benchmark: a check of 500 applications pushed into the built page in Chromium.
//
//   (cd ui && npm run build) && node bench/page_bench.mjs [--apps 500] [--runs 5]
//
// Measures, per run, the time from `loam://check-finished` to every row of the Updates list
// drawn (goal: 300 ms), and the longest task while the check's events arrive (goal: 50 ms).
import { existsSync } from "node:fs";
import { join } from "node:path";
import { dist, open_chromium } from "../ui/e2e/page.mjs";

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
}
const APPS = arg("apps", 500);
const RUNS = arg("runs", 5);
const GOAL_DRAWN_MS = 300;
const GOAL_TASK_MS = 50;

if (!existsSync(join(dist, "index.html"))) {
  console.error("ui/dist is missing: run `npm run build` in ui/ first");
  process.exit(2);
}

// Runs inside the page: the check's events, each in its own task as the shell's stream brings them.
async function push_check(count) {
  const task = () => new Promise((r) => setTimeout(r, 0));
  const longest = { ms: 0 };
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
  });
  observer.observe({ type: "longtask", buffered: false });
  // The same stream of tasks with nothing to draw: what a busy machine alone costs.
  for (let i = 0; i < count; i++) await task();
  await new Promise((r) => setTimeout(r, 50));
  const idle_task_ms = longest.ms;
  longest.ms = 0;
  const sources = ["sparkle", "homebrew", "github", "appStore", "electron"];
  const apps = [];
  for (let i = 0; i < count; i++) {
    const name = `App ${String(i).padStart(3, "0")}`;
    apps.push({
      path: `/Applications/${name}.app`, fileName: `${name}.app`, name, bundleId: `com.example.app${i}`,
      version: `1.${i % 10}.0`, build: null, sparkleFeed: i % 2 ? "https://example.com/feed.xml" : null,
      electronFeed: null, fromAppStore: false, minimumOs: null, iconFile: null, executable: name,
      archs: ["x86_64"], sparkleKey: null, setapp: false, otherCopies: [],
    });
  }
  const bench = window.__STAND_IN__;
  bench.emit("loam://check-started", apps);
  await task();
  for (const [i, app] of apps.entries()) {
    const source = sources[i % sources.length];
    const best = {
      source, version: `2.${i % 10}.0`, build: null, isUpdate: true, releaseNotes: "Fixes.",
      releaseNotesUrl: null, downloadUrl: "https://example.com/a.zip", pageUrl: null, minimumOs: null,
      date: null, cask: null, signature: null,
    };
    bench.emit("loam://report", {
      id: app.path, app, status: "updateAvailable", best, findings: [best], errors: [],
      install: i % 3 ? { kind: "download", url: best.downloadUrl } : { kind: "openApp" },
      homebrewCask: null, major: i % 7 === 0, notice: null, hold: null,
    });
    await task();
  }
  const t0 = performance.now();
  bench.emit("loam://check-finished", Math.floor(Date.now() / 1000));
  const drawn = () => document.querySelectorAll(".list-wrap li.row:not(.skeleton)").length >= count;
  while (!drawn()) await new Promise((r) => requestAnimationFrame(r));
  // The frame in which the last rows were painted.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const drawn_ms = performance.now() - t0;
  await task();
  observer.disconnect();
  return { drawn_ms, longest_task_ms: longest.ms, idle_task_ms };
}

const chromium = await open_chromium({ name: "loam-page-bench" });
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    // The start-up check stays unanswered, as a long check would.
    const page = await chromium.page({ hold: ["check_updates"] });
    results.push(await page.evaluate(push_check, APPS));
    await page.close();
  }
} finally {
  await chromium.close();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const drawn = results.map((r) => r.drawn_ms);
const longest = results.map((r) => r.longest_task_ms);
console.log(`page_bench: ${APPS} applications, ${RUNS} runs`);
console.log(`  every row drawn after check-finished: median ${median(drawn).toFixed(1)} ms, worst ${Math.max(...drawn).toFixed(1)} ms (goal ${GOAL_DRAWN_MS} ms)`);
console.log(`  longest task during the check:       median ${median(longest).toFixed(1)} ms, worst ${Math.max(...longest).toFixed(1)} ms (goal ${GOAL_TASK_MS} ms)`);
const idle = results.map((r) => r.idle_task_ms);
console.log(`  longest task with nothing to draw:   median ${median(idle).toFixed(1)} ms, worst ${Math.max(...idle).toFixed(1)} ms (the machine's own noise)`);
const ok = Math.max(...drawn) <= GOAL_DRAWN_MS && Math.max(...longest) <= GOAL_TASK_MS;
console.log(ok ? "  goals met" : "  goals NOT met");
process.exit(ok ? 0 : 1);
