// Two desk pages of one browser while settings.json's folder cannot be written: a roll-back's
// skip and a skip made in a page are kept, every page says settings.json could not be saved and
// none says the skip is saved; once the folder can be written again, the next check writes them,
// and so does Quit.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, test } from "node:test";
import { artifacts, bundleVersion, eventually, mainWindow, openTwoPages, readSettings, startWorld, supportDir } from "./loam.mjs";

const run = promisify(execFile);

let loam;
let desk;
let world;
let first; // the main window's page in the first desk page
let second; // and in the second
let secondPage;

const app = (name) => world.apps.find((a) => a.name === name);
const notSaved = /^Loam couldn't save settings\.json: \S/;

// Makes a folder refuse new entries and renames in it: immutable for root, whom file modes
// do not stop; without write permission for anyone else. Answers the undo.
async function unwritable(folder) {
  if (process.getuid() === 0) {
    await run("chattr", ["+i", folder]);
    return () => run("chattr", ["-i", folder]);
  }
  await chmod(folder, 0o555);
  return () => chmod(folder, 0o755);
}

// The texts of the toasts a page shows now.
const toasts = (frame) => frame.locator(".toast").allTextContents();

// Both pages say that settings.json could not be saved.
async function bothTold() {
  for (const [name, frame] of [["first", first], ["second", second]]) {
    await eventually(`the ${name} page told`, async () => (await toasts(frame)).some((t) => notSaved.test(t)));
  }
}

async function screenshots(name) {
  await desk.screenshot(`${name}-first`);
  await secondPage.screenshot({ path: path.join(artifacts, `${name}-second.png`) });
}

// Skips the version offered for `target` from the first page's row menu, as a person does.
async function skipFromPage(target) {
  await mainWindow(first).tool("Updates").click();
  await mainWindow(first).row(target.name).getByText(target.name, { exact: true }).click();
  await first.getByRole("button", { name: "More update options" }).click();
  await first.getByRole("menuitem", { name: `Skip version ${target.offered}` }).click();
}

// Starts a check from the first page, as a person does.
async function check() {
  await mainWindow(first).tool("Updates").click();
  await first.getByRole("button", { name: "Check", exact: true }).click();
}

let undo = null;
before(async () => {
  loam = await startWorld();
  world = loam.world;
  ({ desk, secondPage, first, second } = await openTwoPages(loam.address));
});

after(async () => {
  await undo?.();
  await desk?.close();
  await loam?.stop();
});

test("a roll-back's skip settings.json cannot take is told in both pages, kept, and written by the next check", async () => {
  const sprout = app("Sprout");
  await mainWindow(first).row("Sprout").click();
  const details = mainWindow(first).details("Sprout");
  await details.getByRole("button", { name: new RegExp(`^Update to ${sprout.offered.replaceAll(".", "\\.")}`) }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(sprout.path)) === sprout.offered);
  await eventually("the update done", async () => /Updated to/.test(await mainWindow(first).row("Sprout").textContent()));

  undo = await unwritable(supportDir(world.home));
  await mainWindow(first).row("Sprout").click();
  await details.getByRole("button", { name: `Roll back to ${sprout.installed}` }).click();
  await eventually("Sprout restored", async () => (await bundleVersion(sprout.path)) === sprout.installed);
  await bothTold();
  await first
    .locator(".toast", { hasText: `Sprout is back on ${sprout.installed}, but Loam couldn't save the skip of the version you left.` })
    .waitFor();
  assert.ok(!(await toasts(first)).some((t) => t.includes("Loam will skip the version you left")));
  // Said once, though the history's write tried the skip again.
  assert.equal((await toasts(first)).filter((t) => notSaved.test(t)).length, 1);
  await screenshots("unsaved-roll-back");
  assert.equal((await readSettings(world.home)).skipped?.[sprout.bundleId], undefined);
  // Kept: the row shows the skip.
  await first.getByText(`${sprout.offered} skipped`).first().waitFor();

  await undo();
  undo = null;
  await check();
  await eventually("the skip written", async () => (await readSettings(world.home)).skipped?.[sprout.bundleId] === sprout.offered);
});

test("a skip from the page settings.json cannot take is told in both pages, never as done, and written by the next check", async () => {
  const atlas = app("Atlas");
  undo = await unwritable(supportDir(world.home));
  await skipFromPage(atlas);
  await bothTold();
  assert.ok(!(await toasts(first)).some((t) => t.includes(`Skipping Atlas`)));
  // Said once in the page that asked, though its answer says it too.
  assert.equal((await toasts(first)).filter((t) => notSaved.test(t)).length, 1);
  await screenshots("unsaved-skip");
  assert.equal((await readSettings(world.home)).skipped?.[atlas.bundleId], undefined);

  await undo();
  undo = null;
  await check();
  await eventually("the skip written", async () => (await readSettings(world.home)).skipped?.[atlas.bundleId] === atlas.offered);
});

test("a skip settings.json cannot take is written at Quit", async () => {
  const quill = app("Quill");
  undo = await unwritable(supportDir(world.home));
  await skipFromPage(quill);
  await bothTold();
  await screenshots("unsaved-before-quit");
  assert.equal((await readSettings(world.home)).skipped?.[quill.bundleId], undefined);

  await undo();
  undo = null;
  await desk.page.locator("#status-item").click({ button: "right" });
  await desk.page.locator("#status-menu .menu-item", { hasText: "Quit Loam" }).click();
  assert.equal(await loam.exited, 0);
  assert.equal((await readSettings(world.home)).skipped?.[quill.bundleId], quill.offered);
});
