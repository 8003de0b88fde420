import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { app, report, update } from "../../testing/records";
import { click, flush, open_main, run_check } from "../harness";
import { CommandPalette } from "./CommandPalette";
import { fuzzy_score, rank, type PaletteEntry } from "./fuzzy";

afterEach(() => {
  vi.useRealTimers();
});

describe("fuzzy_score", () => {
  it.each<[string, string, number | null]>([
    ["Check for updates", "", 0],
    ["Check for updates", "   ", 0],
    ["Check for updates", "CHECK", 0],
    ["Check for updates", "for", 1.06],
    ["Unsupported", "up", 1.03],
    ["Check for updates", "check for", 11],
    ["Photo Lab", "pl", 15],
    ["Photo Lab", "p l", 15],
    ["Check", "kc", null],
    ["Check", "checks", null],
  ])("%s against %j", (label, query, score) => {
    const got = fuzzy_score(label, query);
    if (score === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(score, 10);
  });
});

const entry = (label: string, group: PaletteEntry["group"] = "Apps"): PaletteEntry => ({
  id: label,
  group,
  label,
  run: () => {},
});
const labels = (xs: PaletteEntry[]) => xs.map((e) => e.label);

describe("rank", () => {
  it.each<[string, string[], string, string[]]>([
    ["an empty query keeps the order", ["b", "a"], "", ["b", "a"]],
    ["spaces keep the order", ["b", "a"], "  ", ["b", "a"]],
    ["best first, ties in the given order", ["xab", "ab1", "a-b", "ab2"], "ab", ["ab1", "ab2", "xab", "a-b"]],
    ["no match is dropped", ["Foo", "Bar"], "fo", ["Foo"]],
  ])("%s", (_, given, query, expected) => {
    expect(labels(rank(given.map((l) => entry(l)), query))).toEqual(expected);
  });

  it("keeps the 50 best, ties in the given order", () => {
    const given = Array.from({ length: 60 }, (_, i) => entry(i % 2 ? `x app ${i}` : `app ${i}`));
    const got = labels(rank(given, "app"));
    expect(got).toHaveLength(50);
    expect(got.slice(0, 30)).toEqual(given.filter((_, i) => i % 2 === 0).map((e) => e.label));
    expect(got.at(-1)).toBe("x app 39");
    expect(labels(rank(given, ""))).toEqual(labels(given.slice(0, 50)));
  });
});

describe("the palette box", () => {
  function draw(entries: PaletteEntry[]) {
    const calls: string[] = [];
    const close = () => calls.push("close");
    const withRun = entries.map((e) => ({ ...e, run: () => calls.push(`run ${e.id}`) }));
    const view = render(<CommandPalette commands={withRun} onClose={close} />);
    const input = screen.getByRole("textbox", { name: "Command" });
    const key = (key: string, init: object = {}) => fireEvent.keyDown(input, { key, ...init });
    const active = () => screen.getByRole("option", { selected: true }).textContent;
    return { calls, input, key, active, view, withRun };
  }
  const three = [entry("One", "Actions"), entry("Two", "Go to"), entry("Three", "Go to")];

  it("starts with the focus in the input and the first result active, with headings", () => {
    const { input, active } = draw(three);
    expect(input).toHaveFocus();
    expect(active()).toBe("One");
    const items = [...document.querySelectorAll(".palette-group, .palette-item")].map((el) => el.textContent);
    expect(items).toEqual(["Actions", "One", "Go to", "Two", "Three"]);
  });

  it("moves within the results, and a new query starts again at the top", () => {
    const { key, active, input } = draw(three);
    const moves: [string, object, string][] = [
      ["ArrowUp", {}, "One"],
      ["ArrowDown", {}, "Two"],
      ["n", { ctrlKey: true }, "Three"],
      ["ArrowDown", {}, "Three"],
      ["p", { ctrlKey: true }, "Two"],
    ];
    for (const [k, init, expected] of moves) {
      expect(key(k, init)).toBe(false);
      expect(active()).toBe(expected);
    }
    fireEvent.change(input, { target: { value: "t" } });
    expect(active()).toBe("Two");
    expect(document.querySelector(".palette-group")).toBeNull();
  });

  it("a query of spaces keeps every entry in order, without headings", () => {
    const { input } = draw(three);
    fireEvent.change(input, { target: { value: "   " } });
    const items = [...document.querySelectorAll(".palette-group, .palette-item")].map((el) => el.textContent);
    expect(items).toEqual(["One", "Two", "Three"]);
  });

  it("closes before it runs the chosen entry; Return on no result does nothing", () => {
    const { key, calls, input } = draw(three);
    key("ArrowDown");
    key("Enter");
    expect(calls).toEqual(["close", "run Two"]);
    fireEvent.change(input, { target: { value: "zzz" } });
    expect(screen.getByText("No results")).toHaveClass("palette-empty");
    key("Enter");
    expect(calls).toEqual(["close", "run Two"]);
  });

  it("follows the pointer; a press outside the box closes it, one inside does not", () => {
    const { calls, active } = draw(three);
    fireEvent.mouseMove(screen.getByText("Three"));
    expect(active()).toBe("Three");
    fireEvent.mouseDown(screen.getByRole("dialog", { name: "Command menu" }));
    expect(calls).toEqual([]);
    fireEvent.mouseDown(document.querySelector(".scrim")!);
    expect(calls).toEqual(["close"]);
    fireEvent.click(screen.getByText("One"));
    expect(calls).toEqual(["close", "close", "run One"]);
  });
});

describe("a press inside the box keeps the keys in the input", () => {
  const three = [entry("One", "Actions"), entry("Two", "Go to"), entry("Three", "Go to")];
  function draw() {
    const calls: string[] = [];
    const commands = three.map((e) => ({ ...e, run: () => calls.push(e.id) }));
    render(<CommandPalette commands={commands} onClose={() => calls.push("close")} />);
    return { calls, user: userEvent.setup() };
  }

  it.each<[string, string, () => Element]>([
    ["a heading", "", () => screen.getByText("Actions")],
    ["the list's padding", "", () => screen.getByRole("listbox", { name: "Results" })],
    ["the box itself", "", () => screen.getByRole("dialog", { name: "Command menu" })],
    ["the input row's glyph", "", () => document.querySelector(".palette-input svg")!],
    ["the input row", "", () => document.querySelector(".palette-input")!],
    ["No results", "zzz", () => screen.getByText("No results")],
    ["the input", "", () => screen.getByRole("textbox", { name: "Command" })],
  ])("%s", async (_, query, target) => {
    const { calls, user } = draw();
    const input = screen.getByRole("textbox", { name: "Command" });
    if (query) await user.type(input, query);
    await user.click(target());
    expect(input).toHaveFocus();
    await user.keyboard("{Backspace>3/}t{ArrowDown}{Enter}");
    expect(calls).toEqual(["close", "Three"]);
  });

  it("a press on a result still runs it", async () => {
    const { calls, user } = draw();
    await user.click(screen.getByText("Two"));
    expect(calls).toEqual(["close", "Two"]);
  });
});

describe("in the main window", () => {
  const foo = app("Foo");
  const bar = app("Bar");
  const baz = app("Baz");
  const meta = (key: string) => fireEvent.keyDown(document.activeElement ?? window, { key, metaKey: true });
  const palette_items = () =>
    [...document.querySelectorAll(".palette-group, .palette-item")].map((el) =>
      el.classList.contains("palette-group") ? `# ${el.textContent}` : el.querySelector(".palette-label")?.textContent,
    );

  it("lists the entries in their order with headings, and the selected app's actions", async () => {
    const { shell } = await open_main((s) =>
      s.answer("list_backups", [{ bundleId: foo.bundleId, version: "0.9", path: "/b", newest: true, made: 1 }]),
    );
    run_check(shell, [update(foo), update(bar)]);
    await flush();
    await click(screen.getByRole("option", { name: /Foo/ }));
    meta("k");
    await flush();
    expect(palette_items()).toEqual([
      "# Actions",
      "Update all (2)",
      "Check for updates",
      "# Go to",
      "Settings",
      "History",
      "# Actions",
      "Update Foo",
      "Ignore Foo",
      "Show Foo in Finder",
      "Roll back Foo",
      "# Go to",
      "Updates",
      "Up to date",
      "Unsupported",
      "Ignored",
      "# Apps",
      "Foo",
      "Bar",
    ]);
  });

  it.each([
    ["an older version", "0.9", true],
    ["the installed version", foo.version, false],
    // Kept under the folder "… _45_": the listing gives the version the copy holds.
    ["the installed version kept under a cleaned folder name", `${foo.version} (45)`, false, `${foo.version} (45)`],
    ["the version a finished update installed", "2.0", false],
  ])("offers Roll back only when the newest backup is another version: %s", async (_name, version, offered, installed = foo.version) => {
    const { shell } = await open_main((s) =>
      s.answer("list_backups", [{ bundleId: foo.bundleId, version, path: "/b", newest: true, made: 1 }]),
    );
    run_check(shell, [update({ ...foo, version: installed }, "2.0")]);
    if (version === "2.0") {
      shell.emit("loam://update-started", [foo.path]);
      shell.emit("loam://update", { id: foo.path, phase: "done", version: "2.0" });
      shell.emit("loam://update-finished");
    }
    await flush();
    await click(screen.getByRole("option", { name: /Foo/ }));
    meta("k");
    await flush();
    expect(palette_items().includes("Roll back Foo")).toBe(offered);
  });

  it("ranks commands for a query and follows the update-all set while open", async () => {
    const { shell } = await open_main();
    run_check(shell, [update(foo), update(bar), update(baz)]);
    await flush();
    meta("k");
    await flush();
    fireEvent.change(screen.getByRole("textbox", { name: "Command" }), { target: { value: "up" } });
    expect(palette_items().slice(0, 5)).toEqual(["Update all (3)", "Updates", "Up to date", "Unsupported", "Check for updates"]);

    shell.emit("loam://update-started", [foo.path, bar.path, baz.path]);
    await flush();
    expect(palette_items()).not.toContain("Update all (3)");
    expect(palette_items()[0]).toBe("Updates");
  });

  it("Escape closes only the palette; ⌘K toggles it", async () => {
    const { shell } = await open_main();
    run_check(shell, [update(foo)]);
    await flush();
    await click(screen.getByRole("option", { name: /Foo/ }));
    meta("k");
    await flush();
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Command" }), { key: "Escape" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("complementary", { name: "Foo details" })).toBeInTheDocument();
    meta("k");
    await flush();
    expect(screen.getByRole("dialog", { name: "Command menu" })).toBeInTheDocument();
    meta("k");
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("choosing an app shows its list and opens its details, with the palette gone", async () => {
    const { shell } = await open_main();
    run_check(shell, [update(foo), report(bar)]);
    await flush();
    meta("k");
    await flush();
    const input = screen.getByRole("textbox", { name: "Command" });
    fireEvent.change(input, { target: { value: "bar" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Up to date" })).toBeInTheDocument();
    expect(screen.getByRole("complementary", { name: "Bar details" })).toBeInTheDocument();
  });
});
