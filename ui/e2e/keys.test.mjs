// The built page in Chromium: real key presses reach a focused control, not the window's shortcuts;
// a lone Shift keeps a chord; a mouse press in the palette leaves its input the keys.
//
//   (cd ui && npm run build) && node --test ui/e2e/
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { open_chromium } from "./page.mjs";

// Runs in the page: a check that finds two applications with updates.
function check() {
  const apps = ["Foo", "Bar"].map((name) => ({
    path: `/Applications/${name}.app`, fileName: name, name, bundleId: `com.example.${name.toLowerCase()}`,
    version: "1.0", build: null, sparkleFeed: "https://example.com/feed.xml", electronFeed: null, fromAppStore: false, minimumOs: null,
    iconFile: null, executable: null, archs: ["x86_64"], sparkleKey: null, setapp: false, otherCopies: [],
  }));
  const shell = window.__STAND_IN__;
  shell.emit("loam://check-started", apps);
  for (const app of apps) {
    const best = {
      source: "sparkle", version: "2.0", build: null, isUpdate: true, releaseNotes: null, releaseNotesUrl: null,
      downloadUrl: "https://example.com/a.zip", pageUrl: null, minimumOs: null, date: null, cask: null, signature: null,
    };
    shell.emit("loam://report", {
      id: app.path, app, status: "updateAvailable", best, findings: [best], errors: [],
      install: { kind: "download", url: best.downloadUrl }, homebrewCask: null, major: false, notice: null, hold: null,
    });
  }
  shell.emit("loam://check-finished", 1_700_000_000);
}

let chromium;

before(async () => {
  chromium = await open_chromium({ name: "loam-page-keys", viewport: { width: 1000, height: 720 } });
});

after(async () => {
  await chromium?.close();
});

async function open_page() {
  const page = await chromium.page();
  page.setDefaultTimeout(20_000);
  await page.evaluate(check);
  await page.getByRole("option", { name: /Foo/ }).waitFor();
  return page;
}
const sent = (page, cmd) => page.evaluate((c) => window.__STAND_IN__.sent.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const selected_name = (page) =>
  page.evaluate(() => document.querySelector('[role="option"][aria-selected="true"] .row-name')?.textContent ?? null);

test("keys on the list move the selection and open the details", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected_name(page), "Bar");
  await page.keyboard.press("Enter");
  await page.getByRole("complementary", { name: "Bar details" }).waitFor();
  await page.close();
});

test("a focused button takes Return, and the selection and details stay", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: /^History/ }).focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected_name(page), "Foo");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "History" }).waitFor();
  await page.close();
});

test("a focused checkbox takes Space, and the details stay open", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("Enter");
  const beta = page.getByRole("checkbox", { name: "Include beta versions" });
  await beta.focus();
  await page.keyboard.press(" ");
  await page.waitForFunction(() => window.__STAND_IN__.sent.some((x) => x.cmd === "set_settings"));
  assert.deepEqual((await sent(page, "set_settings")).at(-1).settings.beta, ["com.example.foo"]);
  assert.equal(await page.getByRole("complementary", { name: "Foo details" }).count(), 1);
  await page.close();
});

test("a focused drop-down takes the arrow keys", async () => {
  const page = await open_page();
  await page.keyboard.press("Meta+Comma");
  const interval = page.getByRole("combobox", { name: "Check automatically" });
  await interval.focus();
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => window.__STAND_IN__.sent.some((x) => x.cmd === "set_settings"));
  assert.equal((await sent(page, "set_settings")).at(-1).settings.checkEveryHours, 24);
  assert.equal(await interval.inputValue(), "24");
  await page.close();
});

test("g then Shift+U shows the Updates list and updates nothing", async () => {
  const page = await open_page();
  await page.keyboard.press("j");
  await page.keyboard.press("g");
  await page.keyboard.press("Shift+U");
  await page.waitForFunction(() => document.querySelector('[role="option"][aria-selected="true"]') === null);
  assert.equal(await page.locator(".header h1").textContent(), "Updates");
  assert.deepEqual(await sent(page, "update_apps"), []);
  await page.close();
});

test("a press in the palette's box off its input keeps the keys in the input", async () => {
  const page = await open_page();
  await page.keyboard.press("Meta+k");
  const palette = page.getByRole("dialog", { name: "Command menu" });
  const input = palette.getByRole("textbox", { name: "Command" });
  await palette.locator(".palette-group").first().click();
  await palette.locator(".palette-input svg").click();
  assert.equal(await input.evaluate((el) => el === document.activeElement), true);
  await page.keyboard.type("histor");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "History" }).waitFor();
  await page.close();
});
