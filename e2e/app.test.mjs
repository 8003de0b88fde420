// The page and the shell together in the sample world: legacy preferences merged at start-up,
// the popover's list and its Update button, and settings that reach settings.json and survive a
// reload, with the menu bar and the Dock kept from both being off.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;
let page;
let world;

const legacy = { ignored: ["org.loam-samples.tidy"], beta: ["org.loam-samples.quill"] };

const settingsFile = () => path.join(world.home, "Library/Application Support/co.larchmere.loam/settings.json");
const readSettings = async () => JSON.parse(await readFile(settingsFile(), "utf8").catch(() => "{}"));
const app = (name) => world.apps.find((a) => a.name === name);

before(async () => {
  loam = await startWorld();
  world = loam.world;
  // The old page kept two lists in local storage; seed them once, before any page runs.
  const init = `if (!localStorage.getItem("e2e.seeded")) {
    localStorage.setItem("e2e.seeded", "1");
    localStorage.setItem("loam.prefs.v1", ${JSON.stringify(JSON.stringify(legacy))});
  }`;
  desk = await openDesk(loam.address, { init });
  page = desk.page;
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("start-up merges the legacy preferences into settings.json and removes them; the list fills", async () => {
  const main = await desk.windowFrame("main");
  const settings = await eventually("the merged lists", async () => {
    const s = await readSettings();
    return s.ignored?.includes(legacy.ignored[0]) && s.beta?.includes(legacy.beta[0]) && s;
  });
  assert.deepEqual(settings.ignored, legacy.ignored);
  // The page removes its copy once the shell has answered the save, which may come after the file.
  await eventually("the legacy key removed", async () =>
    (await main.evaluate(() => localStorage.getItem("loam.prefs.v1"))) === null);

  const title = page.locator("#status-item .status-title");
  await eventually("the status item's count", async () => /^\d+$/.test((await title.textContent()) ?? ""));
  for (const sample of world.apps.filter((a) => a.installed !== a.offered))
    await main.getByText(sample.name, { exact: true }).first().waitFor();
  await desk.screenshot("app-main");
});

test("the popover lists the waiting updates, counted as the status item counts them, and Update installs one", async () => {
  await page.locator("#status-item").click();
  const popover = await desk.windowFrame("popover");
  await page.locator('.window[data-label="popover"]').waitFor({ state: "visible" });
  const rows = popover.locator(".pop-row");
  await eventually("popover rows", async () => (await rows.count()) > 0);
  const names = await rows.locator(".name").allTextContents();
  assert.equal(String(names.length), await page.locator("#status-item .status-title").textContent());
  assert.ok(!names.includes("Tidy"));
  await desk.screenshot("app-popover");

  const brewer = app("Brewer");
  await rows.filter({ hasText: "Brewer" }).getByRole("button", { name: "Update" }).click();
  await eventually("Brewer updated", async () => (await bundleVersion(brewer.path)) === brewer.offered);
});

test("the popover's gear opens Settings; a change reaches settings.json and survives a reload", async () => {
  const popover = await desk.windowFrame("popover");
  await popover.getByRole("button", { name: "Settings" }).click();
  const main = await desk.windowFrame("main");
  const notify = main.getByRole("switch", { name: "Notify me" });
  await notify.waitFor();
  assert.equal(await notify.getAttribute("aria-checked"), "true");
  await notify.click();
  await eventually("notify off in settings.json", async () => (await readSettings()).notify === false);

  const reloaded = await desk.reloadWindow("main");
  await reloaded.getByRole("button", { name: "Settings", exact: true }).click();
  await eventually("the switch still off", async () =>
    (await reloaded.getByRole("switch", { name: "Notify me" }).getAttribute("aria-checked").catch(() => null)) === "false",
  );
});

test("turning the menu bar off turns the Dock on and locks it", async () => {
  const main = await desk.windowFrame("main");
  const dock = main.getByRole("switch", { name: "Dock" });
  if ((await dock.getAttribute("aria-checked")) === "true") {
    await dock.click();
    await eventually("the Dock off", async () => (await readSettings()).showInDock === false);
  }
  await main.getByRole("switch", { name: "Menu bar" }).click();
  await eventually("menu bar off, Dock on", async () => {
    const s = await readSettings();
    return s.menuBar === false && s.showInDock === true;
  });
  await eventually("the Dock switch on and disabled", async () =>
    (await dock.getAttribute("aria-checked")) === "true" && (await dock.isDisabled()),
  );
  await desk.screenshot("app-settings");
});
