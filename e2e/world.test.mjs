// The whole program in the sample world: the start-up check fills the status item, "Update All"
// from the menu installs the updates with backups of the old copies, and a roll-back restores one.
import assert from "node:assert/strict";
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;
let page;
let world;

const supportDir = () => path.join(world.home, "Library/Application Support/co.larchmere.loam");
const pending = () => world.apps.filter((a) => a.installed !== a.offered);

before(async () => {
  loam = await startWorld();
  world = loam.world;
  desk = await openDesk(loam.address);
  page = desk.page;
  await desk.windowFrame("main");
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("the start-up check fills the status item's title and menu", async () => {
  const title = page.locator("#status-item .status-title");
  await eventually("a title", async () => /^\d+$/.test((await title.textContent()) ?? ""));
  const waiting = pending().filter((a) => a.source !== "appStore").length;
  assert.ok(Number(await title.textContent()) >= waiting);
  await page.locator("#status-item").click({ button: "right" });
  const menu = page.locator("#status-menu");
  await menu.waitFor({ state: "visible" });
  const texts = await menu.locator(".menu-item .menu-text").allTextContents();
  for (const app of pending()) assert.ok(texts.some((t) => t.includes(app.name)), `${app.name} in ${texts}`);
  assert.ok(texts.some((t) => /^Update All \(\d+\)$/.test(t)));
  await desk.screenshot("world-menu");
  // The newly found updates were announced by a notification.
  assert.match(await page.locator(".banner").first().textContent(), /update/i);
  await page.keyboard.press("Escape");
});

test("Update All from the menu installs the updates and keeps the old copies", async () => {
  await page.locator("#status-item").click({ button: "right" });
  await page.locator("#status-menu .menu-item", { hasText: "Update All" }).click();
  for (const app of pending()) {
    const expected = app.source === "appStore" ? app.installed : app.offered;
    await eventually(`${app.name} at ${expected}`, async () => (await bundleVersion(app.path)) === expected);
  }
  for (const app of pending().filter((a) => a.source !== "appStore")) {
    const versions = await readdir(path.join(supportDir(), "Backups", app.bundleId));
    assert.deepEqual(versions, [app.installed], app.name);
  }
  const main = await desk.windowFrame("main");
  await eventually("the summary toast", async () => (await main.locator(".toast").count()) > 0);
  await desk.screenshot("world-updated");
});

test("a roll-back restores the old version and skips the new one", async () => {
  const sprout = world.apps.find((a) => a.name === "Sprout");
  const main = await desk.windowFrame("main");
  const restored = await main.evaluate((p) => window.__LOAM__.invoke("roll_back", { path: p }), sprout.path);
  assert.equal(restored, sprout.installed);
  assert.equal(await bundleVersion(sprout.path), sprout.installed);
  const settings = JSON.parse(await readFile(path.join(supportDir(), "settings.json"), "utf8"));
  assert.equal(settings.skipped[sprout.bundleId], sprout.offered);
});
