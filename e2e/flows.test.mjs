// The main window's own flows in the sample world: Update all with its summary, the history's
// Roll back and the skip it leaves (which a later settings change keeps), a settings write that
// fails and is kept until the next check writes it, and the command palette and the "g" chords.
import assert from "node:assert/strict";
import { mkdir, rmdir } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, openDesk, readSettings, startWorld, supportDir } from "./loam.mjs";

let loam;
let desk;
let main;
let world;

const sprout = () => world.apps.find((a) => a.name === "Sprout");

const toolbar = (name) => main.locator("button.tool", { hasText: name }).first();

before(async () => {
  loam = await startWorld();
  world = loam.world;
  desk = await openDesk(loam.address);
  main = await desk.windowFrame("main");
  await main.getByText("Sprout", { exact: true }).first().waitFor();
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("Update all in the main window ends in a summary; History's Roll back leaves a skip that a settings change keeps", async () => {
  await main.getByRole("button", { name: /^Update all \d+/ }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(sprout().path)) === sprout().offered);
  await main.locator(".toast", { hasText: /updated/ }).first().waitFor();

  await toolbar("History").click();
  const entry = main.locator(".history-row").filter({ hasText: "Sprout" }).first();
  await entry.getByRole("button", { name: "Roll back" }).click();
  await eventually("Sprout restored", async () => (await bundleVersion(sprout().path)) === sprout().installed);
  await eventually("the skip stored", async () => (await readSettings(world.home)).skipped?.[sprout().bundleId] === sprout().offered);

  await toolbar("Updates").click();
  await main.getByText(`${sprout().offered} skipped`).first().waitFor();
  await desk.screenshot("flows-skipped");

  await toolbar("Settings").click();
  await main.getByRole("switch", { name: "Notify me" }).click();
  await eventually("notify off", async () => (await readSettings(world.home)).notify === false);
  assert.equal((await readSettings(world.home)).skipped[sprout().bundleId], sprout().offered);
});

test("a settings write that fails says settings.json could not be saved, keeps the shown value and writes it with the next check", async () => {
  const blocker = path.join(supportDir(world.home), "settings.json.tmp");
  await mkdir(blocker);
  await toolbar("Settings").click();
  const notify = main.getByRole("switch", { name: "Notify me" });
  const before = await notify.getAttribute("aria-checked");
  const stored = (await readSettings(world.home)).notify;
  try {
    await notify.click();
    await main.locator(".toast", { hasText: /^Loam couldn't save settings\.json: \S/ }).first().waitFor();
    assert.notEqual(await notify.getAttribute("aria-checked"), before);
    assert.equal((await readSettings(world.home)).notify, stored);
  } finally {
    await rmdir(blocker);
  }
  await main.getByRole("button", { name: "Check", exact: true }).click();
  await eventually("the kept value written", async () => (await readSettings(world.home)).notify === !stored);
  await notify.click();
  await eventually("the value back", async () => (await readSettings(world.home)).notify === stored);
});

test("the palette runs what is typed, and g then h opens History", async () => {
  await toolbar("Updates").click();
  await main.locator("body").click({ position: { x: 5, y: 300 } });
  await main.locator("body").press("Meta+k");
  const palette = main.getByRole("dialog", { name: "Command menu" });
  await palette.waitFor();
  await palette.getByRole("combobox").or(palette.getByLabel("Command")).first().fill("Settings");
  await desk.page.keyboard.press("Enter");
  await main.getByRole("switch", { name: "Notify me" }).waitFor();

  await toolbar("Updates").click();
  await main.locator("body").press("g");
  await main.locator("body").press("h");
  await main.getByRole("button", { name: "Roll back" }).or(main.getByText(/Today|Yesterday/)).first().waitFor();
  await desk.screenshot("flows-history");
});
