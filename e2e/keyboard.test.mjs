// The main window from the keyboard in the sample world: Return on a focused Update button
// updates that application, and only that one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;
let main;
let world;

const app = (name) => world.apps.find((a) => a.name === name);

before(async () => {
  loam = await startWorld();
  world = loam.world;
  desk = await openDesk(loam.address);
  main = await desk.windowFrame("main");
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("Return on a focused Update button updates that application", async () => {
  const quill = app("Quill");
  const others = world.apps.filter((a) => a !== quill && a.installed !== a.offered);
  await main.getByRole("option", { name: /Quill/ }).getByText("Quill", { exact: true }).click();
  const panel = main.getByRole("complementary", { name: "Quill details" });
  const update = panel.getByRole("button", { name: new RegExp(`^Update to ${quill.offered}`) });
  await update.focus();
  await desk.page.keyboard.press("Enter");

  await eventually("Quill updated", async () => (await bundleVersion(quill.path)) === quill.offered);
  await main.locator(".toast", { hasText: "1 updated" }).waitFor();
  for (const other of others) assert.equal(await bundleVersion(other.path), other.installed, other.name);
  await desk.screenshot("keyboard-updated");
});
