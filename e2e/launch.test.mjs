// Opening the browser: the opener is handed a launch page that only the user can read, never
// the token; the page forwards Chromium to the desktop, the token leaves the address bar, and
// the launch page is removed once the desktop page has connected.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { test } from "node:test";
import { eventually, openDesk, startLoam } from "./loam.mjs";

test("the opener gets a private launch page that forwards to the desktop", async () => {
  const bin = await mkdtemp(path.join(tmpdir(), "loam-e2e-opener-"));
  const runtime = await mkdtemp(path.join(tmpdir(), "loam-e2e-runtime-"));
  const argsFile = path.join(bin, "args");
  await writeFile(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" > "${argsFile}"\n`, { mode: 0o755 });
  const loam = await startLoam({ open: true, env: { PATH: `${bin}:${process.env.PATH}`, XDG_RUNTIME_DIR: runtime } });
  let desk;
  try {
    const opened = (await eventually("the opener ran", () => readFile(argsFile, "utf8").catch(() => ""))).trim();
    assert.ok(!opened.includes(loam.token), opened);
    assert.ok(opened.startsWith(runtime + path.sep), opened);
    assert.equal((await stat(opened)).mode & 0o777, 0o600);
    assert.equal((await stat(path.dirname(opened))).mode & 0o777, 0o700);

    desk = await openDesk(pathToFileURL(opened).href);
    await desk.page.locator("#status-item").waitFor({ state: "visible" });
    assert.equal(desk.page.url(), `${loam.origin}/`);
    await eventually("the launch page is removed", async () => !(await stat(path.dirname(opened)).catch(() => null)));
  } finally {
    await desk?.close();
    await loam.stop();
    await rm(bin, { recursive: true, force: true });
    await rm(runtime, { recursive: true, force: true });
  }
});
