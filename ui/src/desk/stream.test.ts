// The desktop page's stream: one the program cuts while it runs is opened again, and the
// windows' pages load again on it, as after a reload; once Loam said it quits, it is not.
import { expect, it, vi } from "vitest";
import { program } from "../testing/desk_page";
import "../../../shell/desktop/web/page/lines.js";
import "../../../shell/desktop/web/page/keys.js";
import "../../../shell/desktop/web/page/desk.js";

const look = {
  kind: "look",
  windows: [{ label: "main", page: "/index.html", title: "Loam", visible: true, x: 40, y: 40, width: 300, height: 200 }],
  tray: null,
  dock: false,
  menuBarHeight: 24,
};
const gone = () => !(document.querySelector("#gone") as HTMLElement).hidden;
const screens = () => program.invoked.filter((c) => c.cmd === "screen").map((c) => `${c.page} ${c.seq}`);

it("opens a cut stream again and loads the windows' pages again, until Loam quits", async () => {
  const frame_loads = vi.spyOn(HTMLIFrameElement.prototype, "src", "set");
  await vi.waitFor(() => expect(program.streams).toHaveLength(1));
  program.streams[0].send({ t: "hello", page: "p1" });
  program.streams[0].send({ t: "desk", body: look });
  await vi.waitFor(() => expect(document.querySelector('iframe[data-label="main"]')).not.toBeNull());
  await vi.waitFor(() => expect(screens()).toEqual(["p1 1"]));
  expect(frame_loads).toHaveBeenCalledTimes(1);

  program.streams[0].end("cut");
  await vi.waitFor(() => expect(program.streams).toHaveLength(2));
  program.streams[1].send({ t: "hello", page: "p2" });
  // The new page's commands are numbered from the first again.
  await vi.waitFor(() => expect(screens()).toEqual(["p1 1", "p2 1"]));
  expect(frame_loads).toHaveBeenCalledTimes(2);
  expect(frame_loads).toHaveBeenLastCalledWith("/index.html");
  expect(gone()).toBe(false);

  program.streams[1].send({ t: "desk", body: { kind: "quit" } });
  program.streams[1].end("done");
  await vi.waitFor(() => expect(gone()).toBe(true));
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(program.streams).toHaveLength(2);
});
