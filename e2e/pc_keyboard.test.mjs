// The main window's ⌘ shortcuts from a PC keyboard: on Linux, Control does what ⌘ does, every
// shortcut label names Control, the command menu keeps its own Control keys, and Control+R
// checks wherever the focus is on the desk, never reloading it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { eventually, openDesk, startWorld } from "./loam.mjs";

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

test("every shortcut label on Linux names Control", async () => {
  const caps = (locator) => locator.locator("kbd").allTextContents();
  await main.getByRole("navigation", { name: "Main" }).getByRole("button", { name: /^Updates/ }).click();
  const updateAll = main.getByRole("button", { name: /^Update all \d/ });
  await updateAll.waitFor();
  assert.deepEqual(await caps(updateAll), ["Ctrl", "U"]);
  const tips = {
    Check: "Check for updates (Ctrl+R)",
    Search: "Search or run a command (Ctrl+K)",
    Settings: "Settings (Ctrl+,)",
  };
  for (const [name, title] of Object.entries(tips))
    assert.equal(await main.getByRole("button", { name, exact: true }).getAttribute("title"), title);

  await desk.page.keyboard.press("Control+K");
  const results = main.getByRole("listbox", { name: "Results" });
  await results.waitFor();
  assert.deepEqual(await caps(results.getByRole("option", { name: /^Check for updates/ })), ["Ctrl", "R"]);
  assert.deepEqual(await caps(results.getByRole("option", { name: /^Update all/ })), ["Ctrl", "U"]);
  assert.deepEqual(await caps(results.getByRole("option", { name: /^Settings/ })), ["Ctrl", ","]);
  await desk.screenshot("pc-keyboard-palette-keys");
  await desk.page.keyboard.press("Escape");
  await results.waitFor({ state: "detached" });

  await desk.page.locator("#status-item").click({ button: "right" });
  const menu = desk.page.locator("#status-menu");
  await menu.waitFor({ state: "visible" });
  const accels = (await menu.locator(".menu-accel").allTextContents()).filter(Boolean);
  assert.ok(accels.length >= 3, accels.join(" "));
  for (const accel of accels) assert.match(accel, /^Ctrl\+.$/);
  await desk.screenshot("pc-keyboard-status-menu");
  await desk.page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });
});

test("Control+R with the command menu open checks, and the page is not reloaded", async () => {
  // Counts the page's check_updates calls; a reload would lose the count.
  await main.evaluate(() => {
    const send = window.fetch;
    window.__checks = 0;
    window.fetch = (url, init) => {
      if (String(url).includes("/__loam/invoke") && String(init?.body).includes('"cmd":"check_updates"')) window.__checks += 1;
      return send(url, init);
    };
  });
  await main.getByRole("heading", { level: 1 }).click();
  await desk.page.keyboard.press("Control+K");
  const palette = main.getByRole("dialog", { name: "Command menu" });
  await palette.waitFor();
  await desk.page.keyboard.press("Control+R");
  await main.waitForFunction(() => window.__checks === 1);
  assert.equal(await palette.isVisible(), true);
  await desk.page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
});

// The checks the shell ran, counted by the main window's page from the shell's events.
async function countChecks() {
  await main.evaluate(() => {
    window.__checkRuns = { started: 0, finished: 0 };
    const count = (event, key) =>
      window.__LOAM__.invoke("plugin:event|listen", {
        event,
        target: { kind: "Any" },
        handler: window.__LOAM__.callback(() => (window.__checkRuns[key] += 1)),
      });
    return Promise.all([count("loam://check-started", "started"), count("loam://check-finished", "finished")]);
  });
  return () => main.evaluate(() => ({ ...window.__checkRuns }));
}

// Keeps the key presses a page receives; a reload would lose them. A browser reloads on
// Control+R unless the page prevents it (headless Chromium never does).
const keepKeys = (target) =>
  target.evaluate(() => {
    window.__keys = [];
    window.addEventListener("keydown", (e) => window.__keys.push(e));
  });
const lastKeyPrevented = (target) => target.evaluate(() => window.__keys?.at(-1)?.defaultPrevented ?? "reloaded");

test("Control+R with the popover focused, the status menu open or the desk focused checks, and reloads nothing", async () => {
  const page = desk.page;
  const runs = await countChecks();
  const places = [
    [
      "the popover focused",
      async () => {
        await page.locator("#status-item").click();
        await page.locator('.window[data-label="popover"]').waitFor({ state: "visible" });
        const popover = await desk.windowFrame("popover");
        await popover.locator(".pop-status").click();
        return popover;
      },
    ],
    [
      "the status menu open",
      async () => {
        await page.locator("#status-item").click({ button: "right" });
        await page.locator("#status-menu").waitFor({ state: "visible" });
        return page;
      },
    ],
    [
      "the desk focused",
      async () => {
        await page.mouse.click(40, 500);
        return page;
      },
    ],
  ];
  for (const [place, focus] of places) {
    const before = await runs();
    const focused = await focus();
    await keepKeys(focused);
    await page.keyboard.press("Control+R");
    await eventually(`a check with ${place}`, async () => {
      const now = await runs();
      return now.started > before.started && now.finished === now.started;
    });
    assert.equal(await lastKeyPrevented(focused), true, place);
    if (place === "the popover focused") await desk.screenshot("pc-keyboard-popover-check");
  }
  assert.equal(await page.locator("#status-menu").isVisible(), false);
  assert.equal(await page.locator('.window[data-label="popover"]').isVisible(), false);
});
