// The web desktop in Chromium: the status item, the popover, the menu, the main window and the
// Dock, the transport from both windows, the content security policy, and quitting.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { openDesk, startLoam } from "./loam.mjs";

let loam;
let desk;
let page;

before(async () => {
  loam = await startLoam();
  desk = await openDesk(loam.address);
  page = desk.page;
  await desk.windowFrame("main");
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

const item = () => page.locator("#status-item");
const windowOf = (label) => page.locator(`.window[data-label="${label}"]`);

test("the status item shows the template glyph and the tooltip, and no title while nothing waits", async () => {
  await item().waitFor({ state: "visible" });
  assert.match(await item().getAttribute("title"), /^Loam — /);
  const glyph = page.locator("#status-item .status-glyph");
  assert.match(await glyph.getAttribute("src"), /^data:image\/png;base64,/);
  assert.equal(await glyph.evaluate((img) => img.classList.contains("template")), true);
  assert.equal(await page.locator("#status-item .status-title").textContent(), "");
  await desk.screenshot("desktop");
});

test("a left click shows the popover under the status item; a click elsewhere hides it", async () => {
  const popover = windowOf("popover");
  assert.equal(await popover.isVisible(), false);
  await item().click();
  await popover.waitFor({ state: "visible" });
  const icon = await item().boundingBox();
  const panel = await popover.boundingBox();
  const viewport = page.viewportSize();
  // Centred under the icon, 6 points below it, kept 8 points inside the screen.
  const x = Math.max(8, Math.min(icon.x + icon.width / 2 - 190, viewport.width - 380 - 8));
  assert.ok(Math.abs(panel.x - x) <= 1, `popover at x ${panel.x}, expected ${x}`);
  assert.ok(Math.abs(panel.y - (icon.y + icon.height + 6)) <= 1, `popover at y ${panel.y}`);
  assert.equal(panel.width, 380);
  assert.equal(panel.height, 480);
  assert.equal(await page.locator("#status-menu").isVisible(), false);
  await desk.screenshot("popover");

  await page.mouse.click(40, 500);
  await popover.waitFor({ state: "hidden" });

  // Shown again, a second click on the icon hides it.
  await item().click();
  await popover.waitFor({ state: "visible" });
  await item().click();
  await popover.waitFor({ state: "hidden" });
});

test("a right click opens the menu with the shell's items", async () => {
  await item().click({ button: "right" });
  const menu = page.locator("#status-menu");
  await menu.waitFor({ state: "visible" });
  const items = await menu.locator(".menu-item").evaluateAll((els) =>
    els.map((e) => ({
      text: e.querySelector(".menu-text").textContent,
      enabled: !e.disabled,
      keys: e.querySelector(".menu-accel")?.textContent ?? "",
    })),
  );
  assert.equal(items.length, 5);
  assert.equal(items[0].enabled, false);
  assert.match(items[0].text, /^(Everything is up to date|Checking for updates…)$/);
  // A Linux browser names Control where a Mac shows ⌘.
  assert.deepEqual(items[1], { text: "Update All (0)", enabled: false, keys: "Ctrl+U" });
  assert.match(items[2].text, /^(Check Now|Checking…)$/);
  assert.equal(items[2].keys, "Ctrl+R");
  assert.deepEqual(items.slice(3), [
    { text: "Open Loam", enabled: true, keys: "" },
    { text: "Quit Loam", enabled: true, keys: "Ctrl+Q" },
  ]);
  assert.equal(await menu.locator(".menu-separator").count(), 2);
  assert.equal(await windowOf("popover").isVisible(), false);
  await desk.screenshot("menu");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });
});

test("closing the main window hides it with its page kept, and a Dock click brings it back", async () => {
  const main = windowOf("main");
  await main.waitFor({ state: "visible" });
  const frame = await desk.windowFrame("main");
  await frame.evaluate(() => (window.keptAcrossHiding = true));

  await main.locator(".window-buttons .close").click();
  await main.waitFor({ state: "hidden" });
  await desk.screenshot("main-closed");

  await page.locator("#dock .dock-icon").click();
  await main.waitFor({ state: "visible" });
  assert.equal(await (await desk.windowFrame("main")).evaluate(() => window.keptAcrossHiding), true);
});

test("both windows reach the shell; built-in commands off the allow list are refused in both", async () => {
  for (const label of ["main", "popover"]) {
    const frame = await desk.windowFrame(label);
    const answers = await frame.evaluate(async () => {
      const bridge = window.__LOAM__;
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        label: bridge.metadata.label,
        listen: await settle(bridge.invoke("plugin:event|listen", { event: "loam://report", target: { kind: "Any" }, handler: bridge.callback(() => {}) })),
        title: await settle(bridge.invoke("plugin:window|set_title", { label: "main", value: "x" })),
        notify: await settle(bridge.invoke("plugin:notification|notify", { title: "x" })),
        own: await settle(bridge.invoke("no_such_command", {})),
      };
    });
    assert.equal(answers.label, label);
    assert.equal(typeof answers.listen.value, "number");
    assert.deepEqual(answers.title, { error: `Command plugin:window|set_title is not allowed in the window "${label}"` });
    assert.deepEqual(answers.notify, { error: `Command plugin:notification|notify is not allowed in the window "${label}"` });
    assert.deepEqual(answers.own, { error: "Command no_such_command not found" });
  }
});

test("the policy blocks a loopback image and request, and lets a data: image show", async () => {
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(req.url);
    res.end("x");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const otherOrigin = `http://127.0.0.1:${other.address().port}`;
  try {
    const frame = await desk.windowFrame("main");
    const result = await frame.evaluate(async (origin) => {
      const load = (src) =>
        new Promise((resolve) => {
          const img = new Image();
          img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
          img.onerror = () => resolve({ loaded: false });
          img.src = src;
          document.body.append(img);
        });
      const pixel = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
      return {
        foreign: await load(`${origin}/image.png`),
        data: await load(pixel),
        fetched: await fetch(`${origin}/request`).then(() => "answered", () => "blocked"),
      };
    }, otherOrigin);
    assert.deepEqual(result, { foreign: { loaded: false }, data: { loaded: true, width: 1 }, fetched: "blocked" });
    assert.deepEqual(seen, []);
  } finally {
    other.close();
  }
});

test("Quit Loam ends the program with code 0", async () => {
  await item().click({ button: "right" });
  await page.locator("#status-menu .menu-item", { hasText: "Quit Loam" }).click();
  assert.equal(await loam.exited, 0);
  await page.locator("#gone").waitFor({ state: "visible" });
});
