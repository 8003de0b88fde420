// Starting the loam program and Debian's Chromium for the end-to-end tests.
//
//   const loam = await startLoam();                 // build/shell/loam --no-open, HOME in a temp folder
//   const desk = await openDesk(loam.address);      // headless Chromium on the desktop page
//   await desk.page.locator("#status-item").click();
//   await desk.close(); await loam.stop();
//   const inWorld = await startWorld();            // loam in the sample world (loam.world lists its apps)
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = path.join(here, "artifacts");

// Loam's support folder under a home, and the settings stored there ({} while there are none).
export const supportDir = (home) => path.join(home, "Library/Application Support/co.larchmere.loam");
export const readSettings = async (home) =>
  JSON.parse(await readFile(path.join(supportDir(home), "settings.json"), "utf8").catch(() => "{}"));
const loamBin = process.env.LOAM_BIN || path.join(here, "..", "build", "shell", "loam");
const worldBin = process.env.LOAM_WORLD_BIN || path.join(here, "..", "build", "shell", "loam_sample_world");

// Starts loam with its home in a fresh folder; resolves once it has printed its address. With
// `world`, loam runs in the sample world made in that folder (a build with the test hooks); with
// `open`, loam opens the browser (through the xdg-open on the PATH in `env`).
export async function startLoam({ args = [], env = {}, world = false, open = false } = {}) {
  const folder = await mkdtemp(path.join(tmpdir(), world ? "loam-e2e-world-" : "loam-e2e-home-"));
  const loam = [loamBin, ...(open ? [] : ["--no-open"]), ...args];
  const [command, ...argv] = world ? [worldBin, "--dir", folder, "--", ...loam] : loam;
  const proc = spawn(command, argv, {
    env: { ...process.env, ...(world ? {} : { HOME: folder }), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve(code ?? signal)));
  // Never leave the program running when the test process ends early.
  const orphan = () => proc.kill("SIGKILL");
  process.on("exit", orphan);
  exited.then(() => process.off("exit", orphan));
  const address = await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("http://127.0.0.1:"));
      if (line) resolve(line.trim());
    });
    exited.then((code) => reject(new Error(`loam ended with ${code} before listening: ${stderr}`)));
  });
  const url = new URL(address);
  const sample = world ? JSON.parse(await readFile(path.join(folder, "world.json"), "utf8")) : null;
  return {
    proc,
    address,
    origin: url.origin,
    token: url.hash.slice(1),
    home: sample ? sample.home : folder,
    world: sample,
    exited,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
      await rm(folder, { recursive: true, force: true });
    },
  };
}

export const startWorld = (options = {}) => startLoam({ ...options, world: true });

// Debian's Chromium, headless, with a fresh profile folder; never a downloaded browser.
// `init` runs in every frame before the page's own scripts (to seed local storage, say).
export async function openDesk(address, { width = 1440, height = 900, init = null } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "loam-e2e-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width, height },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  if (init) await context.addInitScript(init);
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(address);
  return {
    context,
    page,
    // The page of one window, once its transport is up.
    async windowFrame(label) {
      const handle = await page.waitForSelector(`iframe[data-label="${label}"]`, { state: "attached" });
      const frame = await handle.contentFrame();
      await frame.waitForFunction(() => window.__LOAM__ !== undefined);
      return frame;
    },
    // Reloads one window's page; resolves with its frame once the new page's transport is up.
    async reloadWindow(label) {
      const frame = await this.windowFrame(label);
      await frame.evaluate(() => {
        window.__reloading = true;
        location.reload();
      });
      await frame.waitForFunction(() => window.__reloading === undefined && window.__LOAM__ !== undefined);
      return frame;
    },
    async screenshot(name) {
      await mkdir(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The main window's page on a desk page, once it has listed the sample world's applications.
export async function mainOf(page) {
  await page.locator('.window[data-label="main"]').waitFor({ state: "visible" });
  const frame = page.frameLocator('iframe[data-label="main"]');
  await frame.getByRole("option", { name: /Sprout/ }).first().waitFor();
  await frame.getByText(/^Last checked /).waitFor();
  return frame;
}

// Two desk pages on one Loam, as a person with two tabs open: the first desk, the second tab's
// page, and the main window's page in each.
export async function openTwoPages(address) {
  const desk = await openDesk(address);
  const secondPage = await desk.context.newPage();
  await secondPage.goto(address);
  return { desk, secondPage, first: await mainOf(desk.page), second: await mainOf(secondPage) };
}

// Where a person finds things in the main window's page `frame`: a toolbar button, the row of
// the application named `app` and its details panel.
export const mainWindow = (frame) => ({
  tool: (name) => frame.locator("button.tool", { hasText: name }).first(),
  row: (app) => frame.getByRole("option", { name: new RegExp(app) }).first(),
  details: (app) => frame.getByRole("complementary", { name: `${app} details` }),
});

// The version in a bundle's Info.plist (XML), or null while the bundle is being replaced.
export async function bundleVersion(bundle) {
  const plist = await readFile(path.join(bundle, "Contents/Info.plist"), "utf8").catch(() => "");
  return plist.match(/<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)<\/string>/)?.[1] ?? null;
}

// Polls `probe` until it answers something truthy, which it then answers; fails after `timeout`.
export async function eventually(what, probe, { timeout = 60_000 } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what} did not happen in time (last: ${JSON.stringify(last)})`);
}
