// The built page in Chromium: real key presses reach a focused control, not the window's shortcuts.
//
//   (cd ui && npm run build) && node --test ui/e2e/
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(ui, "dist");
const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// Stands in for the shell: answers what the main window asks, records the commands, fires events.
function stand_in() {
  const callbacks = new Map();
  const listeners = new Map();
  let next = 1;
  const settings = {
    checkEveryHours: 6, notify: true, autoUpdate: true, menuBar: true, showInDock: true, ignored: [],
    beta: [], skipped: {}, snoozed: {}, pinned: {}, autoSkipOpen: true, autoNoPassword: true,
    askMajor: true, quietHours: null, backupDays: 30, backupMaxGb: 10,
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
    backup_summary: () => ({ totalBytes: 0, deletedAppsBytes: 0, count: 0, folder: "/b" }),
  };
  const sent = [];
  window.__STAND_IN__ = {
    sent,
    listening: () => listeners.size,
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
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
      const answer = answers[cmd];
      return answer ? Promise.resolve(answer(args)) : Promise.reject(`Command ${cmd} not found`);
    },
  };
}

// Runs in the page: a check that finds two applications with updates.
function check() {
  const apps = ["Foo", "Bar"].map((name) => ({
    path: `/Applications/${name}.app`, fileName: name, name, bundleId: `com.example.${name.toLowerCase()}`,
    version: "1.0", build: null, sparkleFeed: "https://example.com/feed.xml", electronFeed: null, fromAppStore: false, minimumOs: null,
    iconFile: null, executable: null, archs: ["x86_64"], sparkleKey: null, setapp: false, otherCopies: [],
  }));
  const shell = window.__STAND_IN__;
  shell.emit("loam://check-started", apps);
  for (const app of apps) {
    const best = {
      source: "sparkle", version: "2.0", build: null, isUpdate: true, releaseNotes: null, releaseNotesUrl: null,
      downloadUrl: "https://example.com/a.zip", pageUrl: null, minimumOs: null, date: null, cask: null, signature: null,
    };
    shell.emit("loam://report", {
      id: app.path, app, status: "updateAvailable", best, findings: [best], errors: [],
      install: { kind: "download", url: best.downloadUrl }, homebrewCask: null, major: false, notice: null, hold: null,
    });
  }
  shell.emit("loam://check-finished", 1_700_000_000);
}

let server;
let context;
let profile;
let url;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), "ui/dist is missing: run `npm run build` in ui/ first");
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) return res.writeHead(404).end();
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  url = `http://127.0.0.1:${server.address().port}/`;
  profile = mkdtempSync(join(tmpdir(), "loam-page-keys-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
    viewport: { width: 1000, height: 720 },
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function open_page() {
  const page = await context.newPage();
  page.setDefaultTimeout(5_000);
  await page.addInitScript(stand_in);
  await page.goto(url);
  await page.waitForFunction(() => window.__STAND_IN__?.listening() >= 10);
  await page.evaluate(check);
  await page.getByRole("option", { name: /Foo/ }).waitFor();
  return page;
}
const sent = (page, cmd) => page.evaluate((c) => window.__STAND_IN__.sent.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const selected_name = (page) =>
  page.evaluate(() => document.querySelector('[role="option"][aria-selected="true"] .row-name')?.textContent ?? null);

test("keys on the list move the selection and open the details", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected_name(page), "Bar");
  await page.keyboard.press("Enter");
  await page.getByRole("complementary", { name: "Bar details" }).waitFor();
  await page.close();
});

test("a focused button takes Return, and the selection and details stay", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: /^History/ }).focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected_name(page), "Foo");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "History" }).waitFor();
  await page.close();
});

test("a focused checkbox takes Space, and the details stay open", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  const beta = page.getByRole("checkbox", { name: "Include beta versions" });
  await beta.focus();
  await page.keyboard.press(" ");
  await page.waitForFunction(() => window.__STAND_IN__.sent.some((x) => x.cmd === "set_settings"));
  assert.deepEqual((await sent(page, "set_settings")).at(-1).settings.beta, ["com.example.foo"]);
  assert.equal(await page.getByRole("complementary", { name: "Foo details" }).count(), 1);
  await page.close();
});

test("a focused drop-down takes the arrow keys", async () => {
  const page = await open_page();
  await page.keyboard.press("Meta+Comma");
  const interval = page.getByRole("combobox", { name: "Check automatically" });
  await interval.focus();
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => window.__STAND_IN__.sent.some((x) => x.cmd === "set_settings"));
  assert.equal((await sent(page, "set_settings")).at(-1).settings.checkEveryHours, 24);
  assert.equal(await interval.inputValue(), "24");
  await page.close();
});
