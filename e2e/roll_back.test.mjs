// Rolling an application back in the sample world: updated from its details panel, rolled back
// from History, it offers no second roll-back (its backup is now the version installed), its row
// shows the restored version, and the status item, its menu, the popover and the main window
// count the same updates.
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { bundleVersion, eventually, mainWindow, openDesk, readSettings, startWorld, supportDir } from "./loam.mjs";

let loam;
let desk;
let page;
let main;
let world;

const sprout = () => world.apps.find((a) => a.name === "Sprout");
const toolbar = (name) => mainWindow(main).tool(name);
const sproutRow = () => mainWindow(main).row("Sprout");
const details = () => mainWindow(main).details("Sprout");

before(async () => {
  loam = await startWorld();
  world = loam.world;
  desk = await openDesk(loam.address);
  page = desk.page;
  main = await desk.windowFrame("main");
  await main.getByText("Sprout", { exact: true }).first().waitFor();
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

// The updates each place counts: the status item's title, the menu's first line, the popover's
// footer and the main window's Updates heading.
async function counts() {
  const title = (await page.locator("#status-item .status-title").textContent()) || "0";
  await page.locator("#status-item").click({ button: "right" });
  const menu = page.locator("#status-menu");
  await menu.waitFor({ state: "visible" });
  const line = await menu.locator(".menu-item .menu-text").first().textContent();
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });
  const menuCount = line.match(/^(\d+) updates? available$/)?.[1] ?? (line === "Everything is up to date" ? "0" : line);

  await page.locator("#status-item").click();
  const popover = await desk.windowFrame("popover");
  await page.locator('.window[data-label="popover"]').waitFor({ state: "visible" });
  const footer = await popover.locator(".pop-status .faint").textContent();
  const popoverCount = footer.match(/(\d+) with updates/)?.[1] ?? footer;
  await page.locator("#status-item").click();
  await page.locator('.window[data-label="popover"]').waitFor({ state: "hidden" });

  await toolbar("Updates").click();
  const heading = await main.locator(".header-count").first().textContent();
  return { statusItem: title, menu: menuCount, popover: popoverCount, mainWindow: heading };
}

test("after History's roll-back no second roll-back is offered, the row shows the restored version and every count agrees", async () => {
  const app = sprout();
  await sproutRow().click();
  await details().getByRole("button", { name: new RegExp(`^Update to ${app.offered.replaceAll(".", "\\.")}`) }).click();
  await eventually("Sprout updated", async () => (await bundleVersion(app.path)) === app.offered);
  await eventually("the update done", async () => /Updated to/.test(await sproutRow().textContent()));
  // Right after the update its backup is the way back.
  await sproutRow().click();
  await details().getByRole("button", { name: `Roll back to ${app.installed}` }).waitFor();

  await toolbar("History").click();
  const entry = main.locator(".history-row").filter({ hasText: "Sprout" }).first();
  await entry.getByRole("button", { name: "Roll back" }).click();
  await eventually("Sprout restored", async () => (await bundleVersion(app.path)) === app.installed);
  await eventually("the skip stored", async () => (await readSettings(world.home)).skipped?.[app.bundleId] === app.offered);
  await main.locator(".history-row").filter({ hasText: "Rolled back" }).first().waitFor();
  assert.equal(await main.locator(".history-row").filter({ hasText: "Sprout" }).getByRole("button", { name: "Roll back" }).count(), 0);
  await desk.screenshot("roll-back-history");

  await toolbar("Updates").click();
  await main.getByText(`${app.offered} skipped`).first().waitFor();
  await sproutRow().click();
  await eventually("the restored version in the panel", async () =>
    (await details().textContent()).includes(`Installed${app.installed}`),
  );
  assert.doesNotMatch(await sproutRow().textContent(), /Updated to/);
  assert.equal(await details().getByRole("button", { name: /^Roll back/ }).count(), 0);
  await desk.screenshot("roll-back-details");

  // The backup stays, but the shell refuses to restore the version that is installed.
  const refused = await main.evaluate(
    (p) => window.__LOAM__.invoke("roll_back", { path: p }).then(() => "rolled back", (e) => String(e?.message ?? e)),
    app.path,
  );
  assert.match(refused, /the newest backup of this app is the version that's installed/);
  assert.equal((await readSettings(world.home)).skipped[app.bundleId], app.offered);

  const agreed = await eventually("the counts agree", async () => {
    const c = await counts();
    return new Set(Object.values(c)).size === 1 ? c : null;
  });
  assert.match(agreed.statusItem, /^\d+$/);
  await desk.screenshot("roll-back-counts");
});

// A version the backups folder cannot name as it is ("1.4 (45)" is kept under "1.4 _45_"): once
// rolled back to it, the page offers no roll-back to it either, as the shell refuses one.
test("a version kept under a cleaned folder name is known as the installed one after its roll-back", async () => {
  const cleaned = await startWorld();
  const other = await openDesk(cleaned.address);
  try {
    const app = cleaned.world.apps.find((a) => a.name === "Sprout");
    const installed = `${app.installed} (45)`;
    const plist = path.join(app.path, "Contents/Info.plist");
    await writeFile(plist, (await readFile(plist, "utf8")).replace(`<string>${app.installed}</string>`, `<string>${installed}</string>`));
    const frame = await other.windowFrame("main");
    const row = () => frame.getByRole("option", { name: /Sprout/ }).first();
    const panel = () => frame.getByRole("complementary", { name: "Sprout details" });
    await row().waitFor();
    await row().click();
    await panel().getByRole("button", { name: new RegExp(`^Update to ${app.offered.replaceAll(".", "\\.")}`) }).click();
    await eventually("Sprout updated", async () => (await bundleVersion(app.path)) === app.offered);
    await eventually("the update done", async () => /Updated to/.test(await row().textContent()));
    await row().click();
    await panel().getByRole("button", { name: `Roll back to ${installed}` }).click();
    await eventually("Sprout restored", async () => (await bundleVersion(app.path)) === installed);
    await frame.locator(".toast", { hasText: `Sprout is back on ${installed}.` }).first().waitFor();
    const history = JSON.parse(await readFile(path.join(supportDir(cleaned.world.home), "history.json"), "utf8"));
    assert.equal(history.find((e) => e.outcome === "rolledBack")?.to, installed);
    await frame.getByText(`${app.offered} skipped`).first().waitFor();
    await row().click();
    await eventually("the restored version in the panel", async () => (await panel().textContent()).includes(`Installed${installed}`));
    assert.equal(await panel().getByRole("button", { name: /^Roll back/ }).count(), 0);
    await other.page.keyboard.press("Control+K");
    const palette = frame.getByRole("dialog", { name: "Command menu" });
    await palette.waitFor();
    await palette.getByRole("combobox").or(palette.getByLabel("Command")).first().fill("Roll back");
    assert.deepEqual(await palette.getByRole("option").allTextContents(), []);
    await other.screenshot("roll-back-cleaned-version");
    const refused = await frame.evaluate(
      (p) => window.__LOAM__.invoke("roll_back", { path: p }).then(() => "rolled back", (e) => String(e?.message ?? e)),
      app.path,
    );
    assert.match(refused, /the newest backup of this app is the version that's installed/);
  } finally {
    await other.close();
    await cleaned.stop();
  }
});
