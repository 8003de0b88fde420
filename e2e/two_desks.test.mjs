// Two desk pages in one browser, side by side: a browser opens at most six connections to one
// host, and each page keeps one stream open, so both load, show their windows and reload.
import path from "node:path";
import { after, before, test } from "node:test";
import { artifacts, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;

before(async () => {
  loam = await startWorld();
  desk = await openDesk(loam.address);
});

after(async () => {
  await desk?.close();
  await loam?.stop();
});

// The main window on `page` shows the sample world's applications, which only the shell's
// answers and events bring.
async function showsMainWindow(page) {
  await page.locator('.window[data-label="main"]').waitFor({ state: "visible" });
  const main = page.frameLocator('iframe[data-label="main"]');
  await main.getByRole("option", { name: /Sprout/ }).first().waitFor();
  await main.getByText(/^Last checked /).waitFor();
}

test("two desk pages of one browser both load, show the main window and reload, one after the other", async () => {
  const first = desk.page;
  const second = await desk.context.newPage();
  await second.goto(loam.address);
  await showsMainWindow(first);
  await showsMainWindow(second);
  await desk.screenshot("two-desks-first");

  for (const page of [first, second, first]) {
    await page.reload();
    await showsMainWindow(page);
  }
  await showsMainWindow(second);
  await second.screenshot({ path: path.join(artifacts, "two-desks-second.png") });
});
