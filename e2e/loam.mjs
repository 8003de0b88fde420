// Starting the loam program and Debian's Chromium for the end-to-end tests.
//
//   const loam = await startLoam();                 // build/shell/loam --no-open, HOME in a temp folder
//   const desk = await openDesk(loam.address);      // headless Chromium on the desktop page
//   await desk.page.locator("#status-item").click();
//   await desk.close(); await loam.stop();
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifacts = path.join(here, "artifacts");
const loamBin = process.env.LOAM_BIN || path.join(here, "..", "build", "shell", "loam");

// Starts loam with its home in a fresh folder; resolves once it has printed its address.
export async function startLoam({ args = [], env = {} } = {}) {
  const home = await mkdtemp(path.join(tmpdir(), "loam-e2e-home-"));
  const proc = spawn(loamBin, ["--no-open", ...args], {
    env: { ...process.env, HOME: home, ...env },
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
  return {
    proc,
    address,
    origin: url.origin,
    token: url.hash.slice(1),
    home,
    exited,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium, headless, with a fresh profile folder; never a downloaded browser.
export async function openDesk(address, { width = 1440, height = 900 } = {}) {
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
