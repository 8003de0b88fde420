// Deleting every backup in Settings, in the sample world: at once no page of the main window
// offers a roll-back, without a reload, nor does the main window of another desk page.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, openDesk, startWorld, supportDir } from "./loam.mjs";

let loam;
let desk;
let main;
let world;

const toolbar = (name) => main.locator("button.tool", { hasText: name }).first();
const sproutRow = () => main.getByRole("option", { name: /Sprout/ }).first();
const details = () => main.getByRole("complementary", { name: "Sprout details" });

before(async () => {
  loam = await startWorld();
  world = loam.world;
  desk = await openDesk(loam.address);
  main = await desk.windowFrame("main");
  await sproutRow().waitFor();
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("after Delete all in Settings, no History and no details panel offers a roll-back, in either desk page", async () => {
  const app = world.apps.find((a) => a.name === "Sprout");
  await main.evaluate(() => (window.__kept = true));
  await sproutRow().click();
  await details().getByRole("button", { name: new RegExp(`^Update to ${app.offered.replaceAll(".", "\\.")}`) }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(app.path)) === app.offered);
  await eventually("the update done", async () => /Updated to/.test(await sproutRow().textContent()));

  // A second desk page of the browser; its main window checks as it opens.
  const other = await desk.context.newPage();
  await other.goto(loam.address);
  const otherMain = other.frameLocator('iframe[data-label="main"]');
  await toolbar("Up to date").click();
  await sproutRow().waitFor();
  await main.getByRole("button", { name: "Check", exact: true }).waitFor();
  const historyRollBacks = (frame) => frame.locator(".history-row").getByRole("button", { name: "Roll back" });
  for (const frame of [main, otherMain]) {
    await frame.locator("button.tool", { hasText: "History" }).first().click();
    await historyRollBacks(frame).first().waitFor();
  }

  await toolbar("Settings").click();
  await main.getByRole("button", { name: "Delete all…" }).click();
  await main.getByRole("button", { name: /^Delete all \d+\?$/ }).click();
  await main.getByText("0 MB in 0 backups").waitFor();
  const backups = path.join(supportDir(world.home), "Backups");
  assert.deepEqual(await readdir(backups).catch(() => []), []);

  await toolbar("History").click();
  await main.locator(".history-row").filter({ hasText: "Sprout" }).first().waitFor();
  assert.equal(await historyRollBacks(main).count(), 0);
  await desk.screenshot("delete-backups-history");
  await eventually("no roll-back in the other desk page's History", async () => (await historyRollBacks(otherMain).count()) === 0);
  await toolbar("Up to date").click();
  await sproutRow().click();
  await details().waitFor();
  assert.equal(await details().getByRole("button", { name: /^Roll back/ }).count(), 0);
  assert.equal(await main.evaluate(() => window.__kept), true);
});
