// Notification banners as a notification centre keeps them: one sent while no desktop page is
// open is shown once the page opens.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, test } from "node:test";
import { eventually, openDesk, startWorld } from "./loam.mjs";

let loam;
let desk;

after(async () => {
  await desk?.close();
  await loam?.stop();
});

test("a banner sent before the desktop page opens is shown once it opens", async () => {
  loam = await startWorld();
  const state = path.join(loam.world.home, "Library/Application Support/co.larchmere.loam/state.json");
  // The start-up check stores the updates it announces, then announces them, with no page open.
  await eventually("the updates announced", async () => {
    const text = await readFile(state, "utf8").catch(() => "{}");
    return Object.keys(JSON.parse(text).notified ?? {}).length > 0;
  });
  await new Promise((r) => setTimeout(r, 1000));

  desk = await openDesk(loam.address);
  const banners = desk.page.locator(".banner");
  await banners.first().waitFor();
  assert.match(await banners.first().locator(".banner-title").textContent(), /update/i);
  assert.equal(await banners.count(), 1);
  await desk.screenshot("banner-kept");
});

test("a banner one desktop page has shown is not shown by the next one", async () => {
  const next = await openDesk(loam.address);
  try {
    await next.page.locator("#status-item").waitFor();
    // Time for a banner to arrive, were one still kept.
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(await next.page.locator(".banner").count(), 0);
  } finally {
    await next.close();
  }
});
