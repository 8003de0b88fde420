// The main window's ⌘ shortcuts from a PC keyboard: on Linux, Control does what ⌘ does, and the
// command menu keeps its own Control keys.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;
let main;

before(async () => {
  loam = await startWorld();
  desk = await openDesk(loam.address);
  main = await desk.windowFrame("main");
  await main.getByRole("option", { name: /Quill/ }).waitFor();
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("Control+K opens the command menu on Linux, Control+N moves in it, Control+K closes it", async () => {
  assert.match(await main.evaluate(() => navigator.platform), /Linux/);
  const palette = main.getByRole("dialog", { name: "Command menu" });
  await main.getByRole("heading", { level: 1 }).click();
  await desk.page.keyboard.press("Control+K");
  await palette.waitFor();
  await desk.screenshot("pc-keyboard-palette");

  const active = () => palette.getByRole("option", { selected: true }).textContent();
  const first = await active();
  await desk.page.keyboard.press("Control+N");
  assert.notEqual(await active(), first);
  await desk.page.keyboard.press("Control+P");
  assert.equal(await active(), first);

  await desk.page.keyboard.press("Control+K");
  await palette.waitFor({ state: "detached" });
});

test("Control+, shows Settings and Control+F opens the command menu", async () => {
  await desk.page.keyboard.press("Control+Comma");
  await main.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  await desk.page.keyboard.press("Control+F");
  const palette = main.getByRole("dialog", { name: "Command menu" });
  await palette.waitFor();
  await desk.page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
});
