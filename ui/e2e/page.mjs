// The built page in Chromium with a stand-in shell, for the page's end-to-end tests and benchmark.
//
//   const page_run = await open_chromium({ name: "loam-page-keys" });
//   const page = await page_run.page({ hold: ["check_updates"] });
//   await page.evaluate(() => window.__STAND_IN__.emit("loam://check-finished", 1));
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
export const dist = join(ui, "dist");
const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");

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
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its script: answers the main window's commands (those named in `hold`
// never answer; `answers` adds fixed answers), records them in `sent` and fires events.
function stand_in({ hold = [], answers: fixed = {} }) {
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
    check_updates: () => 0,
    app_icon: () => null,
  };
  for (const [cmd, value] of Object.entries(fixed)) answers[cmd] = () => value;
  const sent = [];
  window.__STAND_IN__ = {
    sent,
    listening: () => listeners.size,
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
  };
  window.__LOAM__ = {
    metadata: { label: "main" },
    callback(fn) {
      const handle = next++;
      callbacks.set(handle, fn);
      return handle;
    },
    invoke(cmd, args) {
      if (!cmd.startsWith("plugin:")) sent.push({ cmd, args });
      if (hold.includes(cmd)) return new Promise(() => {});
      const answer = answers[cmd];
      return answer ? Promise.resolve(answer(args)) : Promise.reject(`Command ${cmd} not found`);
    },
  };
}

/** Serves the built page and starts Chromium with a fresh profile; `close` ends both. */
export async function open_chromium({ name, viewport = { width: 1100, height: 760 } }) {
  if (!existsSync(join(dist, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` in ui/ first");
  const server = await serve();
  const url = `http://127.0.0.1:${server.address().port}/`;
  const profile = mkdtempSync(join(tmpdir(), `${name}-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
    viewport,
  });
  return {
    /** A new tab with the main window, once it listens to every event. */
    async page(options = {}) {
      const page = await context.newPage();
      await page.addInitScript(stand_in, options);
      await page.goto(url);
      await page.waitForFunction(() => window.__STAND_IN__?.listening() >= 10);
      return page;
    },
    async close() {
      await context.close();
      server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
