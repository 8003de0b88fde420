// Two desk pages of one browser, both open from the start: a skip made in one, by a choice or by
// a roll-back, holds when a setting is changed in the other, and the other shows it without a
// reload; a setting changed in one shows in the other at once.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { artifacts, bundleVersion, eventually, mainWindow, openTwoPages, readSettings, startWorld } from "./loam.mjs";

let loam;
let desk;
let world;
let first; // the main window's page in the first desk page
let second; // and in the second
let secondPage;

const app = (name) => world.apps.find((a) => a.name === name);

// The Per-app choices line of a page's Settings, or null while it has none.
async function choicesLine(frame) {
  await mainWindow(frame).tool("Settings").click();
  const line = frame.locator(".setting", { hasText: "Per-app choices" });
  return (await line.count()) === 0 ? null : line.locator(".setting-detail").textContent();
}

before(async () => {
  loam = await startWorld();
  world = loam.world;
  ({ desk, secondPage, first, second } = await openTwoPages(loam.address));
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("a skip made in one page holds when the other turns Notify me off, and the other shows it", async () => {
  const atlas = app("Atlas");
  // The second page opens its Settings before the skip, as a person leaves it open.
  assert.equal(await choicesLine(second), null);

  await mainWindow(first).tool("Updates").click();
  await mainWindow(first).row("Atlas").getByText("Atlas", { exact: true }).click();
  await first.getByRole("button", { name: "More update options" }).click();
  await first.getByRole("menuitem", { name: `Skip version ${atlas.offered}` }).click();
  await first.locator(".toast", { hasText: `Skipping Atlas ${atlas.offered}` }).waitFor();
  await eventually("the skip stored", async () => (await readSettings(world.home)).skipped?.[atlas.bundleId] === atlas.offered);

  // Without a reload, the second page's Settings count the skip.
  const line = second.locator(".setting", { hasText: "Per-app choices" }).locator(".setting-detail");
  await eventually("the skip in the second page", async () => (await line.textContent().catch(() => null)) === "1 skipped");

  await second.getByRole("switch", { name: "Notify me" }).click();
  await eventually("notify off", async () => (await readSettings(world.home)).notify === false);
  assert.deepEqual((await readSettings(world.home)).skipped, { [atlas.bundleId]: atlas.offered });
  // The first page shows the second's change at once.
  await mainWindow(first).tool("Settings").click();
  await eventually("notify off in the first page", async () =>
    (await first.getByRole("switch", { name: "Notify me" }).getAttribute("aria-checked")) === "false",
  );
  await mainWindow(first).tool("Updates").click();
  await first.getByText(`${atlas.offered} skipped`).first().waitFor();
  await desk.screenshot("two-pages-skip-first");
  await secondPage.screenshot({ path: path.join(artifacts, "two-pages-skip-second.png") });
});

test("a roll-back's skip holds when the other page changes a setting, and the other shows it", async () => {
  const sprout = app("Sprout");
  await mainWindow(first).tool("Updates").click();
  await mainWindow(first).row("Sprout").click();
  const details = mainWindow(first).details("Sprout");
  await details.getByRole("button", { name: new RegExp(`^Update to ${sprout.offered.replaceAll(".", "\\.")}`) }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(sprout.path)) === sprout.offered);
  await eventually("the update done", async () => /Updated to/.test(await mainWindow(first).row("Sprout").textContent()));
  await mainWindow(first).row("Sprout").click();
  await details.getByRole("button", { name: `Roll back to ${sprout.installed}` }).click();
  await eventually("Sprout restored", async () => (await bundleVersion(sprout.path)) === sprout.installed);
  await eventually("the roll-back's skip stored", async () =>
    (await readSettings(world.home)).skipped?.[sprout.bundleId] === sprout.offered,
  );

  // The second page still shows its Settings: it counts the new skip without a reload.
  const line = second.locator(".setting", { hasText: "Per-app choices" }).locator(".setting-detail");
  await eventually("both skips in the second page", async () => (await line.textContent().catch(() => null)) === "2 skipped");
  await second.getByRole("combobox", { name: "Keep backups for" }).selectOption("90");
  await eventually("the days stored", async () => (await readSettings(world.home)).backupDays === 90);
  const stored = await readSettings(world.home);
  assert.equal(stored.skipped[sprout.bundleId], sprout.offered);
  assert.equal(stored.skipped[app("Atlas").bundleId], app("Atlas").offered);
  assert.equal(stored.notify, false);
  // Its row shows the version restored, not the update undone.
  await mainWindow(second).tool("Updates").click();
  await second.getByText(`${sprout.offered} skipped`).first().waitFor();
  assert.doesNotMatch(await mainWindow(second).row("Sprout").textContent(), /Updated to/);
  await secondPage.screenshot({ path: path.join(artifacts, "two-pages-roll-back-second.png") });
});
