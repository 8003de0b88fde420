// Main window benchmark: a check of 500 applications pushed into the built page in Chromium.
//
//   (cd ui && npm run build) && node bench/page_bench.mjs [--apps 500] [--runs 5]
//
// Measures, per run, the time from `loam://check-finished` to every row of the Updates list
// drawn (goal: 300 ms), and the longest task while the check's events arrive (goal: 50 ms).
import { mkdtempSync, readFileSync, rmSync, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "ui", "dist");
const require = createRequire(join(root, "ui", "package.json"));
const { chromium } = require("playwright-core");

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

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// The built page, served on the loopback address only.
function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Stands in for the shell's bridge: answers the start-up commands and lets the bench fire events.
function bridge_stand_in() {
  const callbacks = new Map();
  const listeners = new Map();
  let next = 1;
  const settings = {
    checkEveryHours: 6, notify: true, autoUpdate: true, menuBar: true, showInDock: true,
    ignored: [], beta: [], skipped: {}, snoozed: {}, pinned: {}, autoSkipOpen: true,
    autoNoPassword: true, askMajor: true, quietHours: null, backupDays: 30, backupMaxGb: 10,
  };
  const answers = {
    "plugin:event|listen": (a) => {
      const id = next++;
      listeners.set(id, a);
      return id;
    },
    "plugin:event|unlisten": (a) => listeners.delete(a.eventId) && null,
    get_settings: () => settings,
    set_settings: (a) => a.settings,
    list_backups: () => [],
    list_history: () => [],
    host_arch: () => "x86_64",
    app_version: () => "0.3.3",
    self_update_status: () => null,
    check_updates: () => new Promise(() => {}),
    app_icon: () => null,
  };
  window.__LOAM_BENCH__ = {
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listening: () => listeners.size,
  };
  window.__LOAM__ = {
    metadata: { label: "main" },
    callback(fn) {
      const handle = next++;
      callbacks.set(handle, fn);
      return handle;
    },
    invoke(cmd, args) {
      const answer = answers[cmd];
      return answer ? Promise.resolve(answer(args)) : Promise.reject(`Command ${cmd} not found`);
    },
  };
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
  const bench = window.__LOAM_BENCH__;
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

const server = await serve();
const url = `http://127.0.0.1:${server.address().port}/`;
const profile = mkdtempSync(join(tmpdir(), "loam-page-bench-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run",
  ],
  viewport: { width: 1100, height: 760 },
});
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const page = await context.newPage();
    await page.addInitScript(bridge_stand_in);
    await page.goto(url);
    await page.waitForFunction(() => window.__LOAM_BENCH__?.listening() >= 10);
    results.push(await page.evaluate(push_check, APPS));
    await page.close();
  }
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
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
