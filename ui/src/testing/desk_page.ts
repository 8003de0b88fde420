// The desktop page (shell/desktop/web/page/desk.html and its scripts) in jsdom, with a stand-in
// for the program behind its fetches: each stream the page opens is one the test writes to and
// ends. A test imports this first, then lines.js, keys.js and desk.js, which draw into its body
// at once.
//
//   program.streams[0].send({ t: "hello", page: "p1" });
//   program.streams[0].end("cut");
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const page_dir = join(dirname(fileURLToPath(import.meta.url)), "../../../shell/desktop/web/page");
const html = readFileSync(join(page_dir, "desk.html"), "utf8");
// Marked as the desktop page's, whose classes its own stylesheet defines.
document.body.innerHTML = `<div data-desk-page>${html.slice(html.indexOf("<body>") + "<body>".length, html.indexOf("</body>"))}</div>`;
sessionStorage.setItem("loam.token", "token");

/** One stream the page opened: the test sends it messages, then ends it. */
export class FakeStream {
  private text = "";
  private ended: "done" | "cut" | null = null;
  private wake: () => void = () => {};

  send(message: object): void {
    this.text += `${JSON.stringify(message)}\n`;
    this.wake();
  }

  /** "done" as the program ends a stream; "cut" as a connection that breaks off. */
  end(how: "done" | "cut"): void {
    this.ended = how;
    this.wake();
  }

  async read(): Promise<{ value?: Uint8Array; done: boolean }> {
    for (;;) {
      if (this.text) {
        const value = new TextEncoder().encode(this.text);
        this.text = "";
        return { value, done: false };
      }
      if (this.ended === "done") return { done: true };
      if (this.ended === "cut") throw new TypeError("network error");
      await new Promise<void>((resolve) => (this.wake = resolve));
    }
  }
}

export interface Invoked {
  page: string;
  seq: number;
  cmd: string;
  args: unknown;
}

export const program = {
  /** The streams the page opened, in order. */
  streams: [] as FakeStream[],
  /** When set, a stream is refused as by a program that is stopping. */
  refuse_streams: false,
  /** The desktop page's commands, in order. */
  invoked: [] as Invoked[],
};

globalThis.fetch = (async (url: string, init?: RequestInit) => {
  if (url === "/__loam/stream") {
    if (program.refuse_streams) return { ok: false, status: 503, body: null };
    const stream = new FakeStream();
    program.streams.push(stream);
    return { ok: true, status: 200, body: { getReader: () => ({ read: () => stream.read() }) } };
  }
  if (url === "/__loam/invoke") {
    program.invoked.push(JSON.parse(String(init?.body)) as Invoked);
    return { ok: true, status: 204 };
  }
  return { ok: false, status: 404 };
}) as unknown as typeof fetch;
