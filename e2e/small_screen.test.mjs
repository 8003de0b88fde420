// The web desktop in a small browser: the main window is shrunk to the desk and kept inside it,
// when it opens and when the browser is resized, so its controls stay in reach.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { eventually, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;

afterEach(async () => {
  await desk?.close();
  await loam?.stop();
});

async function open(width, height) {
  loam = await startWorld();
  desk = await openDesk(loam.address, { width, height });
  const main = await desk.windowFrame("main");
  await main.getByRole("option", { name: /Quill/ }).waitFor();
  return main;
}

// What must be in reach, as boxes on the desktop page.
async function controls(main) {
  const boxes = {};
  const window = desk.page.locator('.window[data-label="main"]');
  boxes.window = await window.boundingBox();
  for (const name of ["Close", "Minimise", "Zoom"]) boxes[name] = await window.getByRole("button", { name }).boundingBox();
  for (const name of ["Check", "Search", "Settings", "Update all"])
    boxes[name] = await main.getByRole("button", { name, exact: name !== "Update all" }).boundingBox();
  boxes["status line"] = await main.locator(".statusbar").boundingBox();
  return boxes;
}

// The part of the browser below the menu bar and above the Dock.
async function visibleDesk() {
  return desk.page.evaluate(() => {
    const dock = document.querySelector("#dock");
    const bottom = dock.hidden ? window.innerHeight : dock.getBoundingClientRect().top;
    return { left: 0, top: document.querySelector("#menubar").offsetHeight, right: window.innerWidth, bottom };
  });
}

const within = (box, area) =>
  box && box.x >= area.left && box.y >= area.top && box.x + box.width <= area.right && box.y + box.height <= area.bottom;

// The names of what is not inside the desk; the window itself may reach under the Dock.
async function outside(main) {
  const area = await visibleDesk();
  const { window: frame, ...rest } = await controls(main);
  const off = Object.entries(rest).filter(([, box]) => !within(box, area)).map(([name]) => name);
  const browser = desk.page.viewportSize();
  if (!within(frame, { ...area, bottom: browser.height })) off.push("window");
  return off;
}

// Waits for the desk page to place the window, then says what is still off the desk.
async function expectAllInside(main) {
  await eventually("every control inside the desk", async () => (await outside(main)).length === 0, { timeout: 10_000 }).catch(() => {});
  assert.deepEqual(await outside(main), []);
}

test("an 800×600 browser shows the main window's title bar, toolbar and status line", async () => {
  const main = await open(800, 600);
  await expectAllInside(main);
  const { window } = await controls(main);
  assert.equal(window.width, 800, "shrunk to the desk's width");
  await desk.screenshot("small-screen-800x600");
});

test("after the browser is made smaller, the window comes back inside, no smaller than its minimum", async () => {
  const main = await open(1440, 900);
  const before = (await controls(main)).window;
  assert.ok(before.x > 100 && before.width > 1000, `placed in the middle at its own size: ${JSON.stringify(before)}`);

  await desk.page.setViewportSize({ width: 800, height: 600 });
  await expectAllInside(main);

  // Narrower than its minimum width: kept at that width, with its left side and title bar in view.
  await desk.page.setViewportSize({ width: 640, height: 700 });
  await eventually("the window at its minimum width, at the left", async () => {
    const { window, Close, Zoom } = await controls(main);
    const area = await visibleDesk();
    return window.x === 0 && window.width === 760 && within(Close, area) && within(Zoom, area);
  }, { timeout: 10_000 });
  await desk.screenshot("small-screen-640x700");
});

test("beside the details panel in an 800×600 browser, a snoozed row keeps its whole short name", async () => {
  const main = await open(800, 600);
  const row = (name) => main.getByRole("option", { name: new RegExp(name) });
  await row("Atlas").getByText("Atlas", { exact: true }).click();
  await main.getByRole("button", { name: "More update options" }).click();
  await main.getByRole("menuitem", { name: "Remind me in 30 days" }).click();
  await main.locator(".toast", { hasText: "Loam will remind you about Atlas in 30 days" }).waitFor();
  await row("Quill").getByText("Quill", { exact: true }).click();
  const snoozed = row("Atlas");
  await snoozed.scrollIntoViewIfNeeded();
  assert.equal(await snoozed.locator(".badge").textContent(), "Reminding you in 30 days");
  const name = await snoozed.locator(".row-name").evaluate((el) => ({ shown: el.clientWidth, whole: el.scrollWidth }));
  assert.ok(name.shown > 0 && name.shown >= name.whole, `the name is cut: ${JSON.stringify(name)}`);
  await desk.screenshot("small-screen-snoozed-row");
});
