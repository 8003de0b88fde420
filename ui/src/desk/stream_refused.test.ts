// The desktop page's stream ended while Loam stops: the stream it opens again is refused, and the
// page says Loam has quit.
import { expect, it, vi } from "vitest";
import { program } from "../testing/desk_page";
import "../../../shell/desktop/web/page/lines.js";
import "../../../shell/desktop/web/page/keys.js";
import "../../../shell/desktop/web/page/desk.js";

it("says Loam has quit once no stream opens again", async () => {
  await vi.waitFor(() => expect(program.streams).toHaveLength(1));
  program.streams[0].send({ t: "hello", page: "p1" });
  await vi.waitFor(() => expect(program.invoked).toHaveLength(1));
  program.refuse_streams = true;
  program.streams[0].end("done");
  await vi.waitFor(() => expect((document.querySelector("#gone") as HTMLElement).hidden).toBe(false));
});
