// Deleting every backup in Settings, in the sample world: at once no page of the main window
// offers a roll-back, without a reload, nor does the main window of another desk page.
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, mainWindow, openDesk, startWorld, supportDir } from "./loam.mjs";

let loam;
let desk;
let main;
let ui; // where things are in the main window

before(async () => {
  loam = await startWorld();
  desk = await openDesk(loam.address);
  main = await desk.windowFrame("main");
  ui = mainWindow(main);
  await ui.row("Sprout").waitFor();
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("after Delete all in Settings, no History and no details panel offers a roll-back, in either desk page", async () => {
  const app = loam.world.apps.find((a) => a.name === "Sprout");
  await main.evaluate(() => (window.__kept = true));
  await ui.row("Sprout").click();
  await ui.details("Sprout").getByRole("button", { name: new RegExp(`^Update to ${app.offered.replaceAll(".", "\\.")}`) }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(app.path)) === app.offered);
  await eventually("the update done", async () => /Updated to/.test(await ui.row("Sprout").textContent()));

  // A second desk page of the browser; its main window checks as it opens.
  const other = await desk.context.newPage();
  await other.goto(loam.address);
  const otherMain = other.frameLocator('iframe[data-label="main"]');
  await ui.tool("Up to date").click();
  await ui.row("Sprout").waitFor();
  await main.getByRole("button", { name: "Check", exact: true }).waitFor();
  const historyRollBacks = (frame) => frame.locator(".history-row").getByRole("button", { name: "Roll back" });
  for (const frame of [main, otherMain]) {
    await mainWindow(frame).tool("History").click();
    await historyRollBacks(frame).first().waitFor();
  }

  await ui.tool("Settings").click();
  await main.getByRole("button", { name: "Delete all…" }).click();
  await main.getByRole("button", { name: /^Delete all \d+\?$/ }).click();
  await main.getByText("0 MB in 0 backups").waitFor();
  const backups = path.join(supportDir(loam.world.home), "Backups");
  assert.deepEqual(await readdir(backups).catch(() => []), []);

  await ui.tool("History").click();
  await main.locator(".history-row").filter({ hasText: "Sprout" }).first().waitFor();
  // The page's list of backups is reloaded on its own, after the summary's answer.
  await eventually("no roll-back in History", async () => (await historyRollBacks(main).count()) === 0);
  await desk.screenshot("delete-backups-history");
  await eventually("no roll-back in the other desk page's History", async () => (await historyRollBacks(otherMain).count()) === 0);
  await ui.tool("Up to date").click();
  await ui.row("Sprout").click();
  await ui.details("Sprout").waitFor();
  await eventually("no roll-back in the details", async () =>
    (await ui.details("Sprout").getByRole("button", { name: /^Roll back/ }).count()) === 0);
  assert.equal(await main.evaluate(() => window.__kept), true);
});
