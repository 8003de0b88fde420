import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { default_settings, type Report } from "../../bridge/records";
import type { FakeBridge } from "../../testing/fake_bridge";
import { app, update } from "../../testing/records";
import { flush, open_main, run_check } from "../harness";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  // Fields and controls a test put on the page itself.
  for (const el of [...document.body.children]) if (!el.querySelector(".shell")) el.remove();
});

const foo = app("Foo");
const bar = app("Bar");
const baz = app("Baz");
const three = [update(foo), update(bar), update(baz)];

/** Presses a key where the focus is (the page when nothing has it); false when it was prevented. */
function press(key: string, init: KeyboardEventInit = {}, target: Element | Window = document.activeElement ?? window) {
  let kept = true;
  act(() => {
    kept = fireEvent.keyDown(target === document.body ? window : target, { key, ...init });
  });
  return kept;
}
const selected = () => screen.queryByRole("option", { selected: true })?.querySelector(".row-name")?.textContent;
const title = () => document.querySelector(".header h1")?.textContent;
const panel = () => document.querySelector(".panel")?.getAttribute("aria-label") ?? null;
const palette = () => screen.queryByRole("dialog", { name: "Command menu" }) !== null;

async function open_with(reports: Report[] = three, setup?: (s: FakeBridge) => void) {
  const opened = await open_main(setup);
  run_check(opened.shell, reports);
  await flush();
  return opened;
}

describe("moving the selection", () => {
  it.each<[string, string[], string | undefined]>([
    ["j from nothing takes the first row", ["j"], "Foo"],
    ["k from nothing takes the first row too", ["k"], "Foo"],
    ["the down arrow moves on", ["j", "ArrowDown"], "Bar"],
    ["j stops at the last row", ["j", "j", "j", "j"], "Baz"],
    ["k stops at the first row", ["j", "j", "k", "ArrowUp", "k"], "Foo"],
    ["J with Shift moves down like j", ["j", "J"], "Bar"],
    ["Escape clears the selection", ["j", "Escape"], undefined],
  ])("%s", async (_, keys, expected) => {
    await open_with();
    for (const k of keys) press(k, { shiftKey: k === "J" });
    expect(selected()).toBe(expected);
  });

  it("does nothing on an empty list", async () => {
    await open_with([]);
    press("j");
    expect(selected()).toBeUndefined();
  });

  it("Return and Space open and close the details; Escape closes them first", async () => {
    await open_with();
    expect(press("Enter")).toBe(true);
    press("j");
    press("Enter");
    expect(panel()).toBe("Foo details");
    press("j");
    expect(panel()).toBe("Bar details");
    press(" ");
    expect(panel()).toBeNull();
    press(" ");
    press("Escape");
    expect([panel(), selected()]).toEqual([null, "Bar"]);
  });
});

describe("Escape with the source filter menu open", () => {
  it.each([
    ["closes the menu and the details", true, [null, "Foo"]],
    ["closes the menu and clears the selection", false, [null, undefined]],
  ])("%s", async (_, details, after) => {
    await open_with();
    press("j");
    if (details) press("Enter");
    fireEvent.click(screen.getByRole("button", { name: /Filter/ }));
    expect(screen.getByRole("menu", { name: "Filter by source" })).toBeInTheDocument();
    press("Escape", {}, window);
    expect(screen.queryByRole("menu", { name: "Filter by source" })).toBeNull();
    expect([panel(), selected()]).toEqual(after);
  });
});

describe("letters act on the selected row", () => {
  it.each<[string, Report, string[], string, object]>([
    ["u updates", update(foo), ["j", "u"], "update_apps", { ids: [foo.path] }],
    ["u updates a held app too", update(foo, "2.0", { hold: { kind: "skipped", version: "2.0" } }), ["j", "u"], "update_apps", { ids: [foo.path] }],
    ["i ignores", update(foo), ["j", "i"], "set_settings", { ignored: [foo.bundleId] }],
  ])("%s", async (_, r, keys, command, args) => {
    const { shell } = await open_with([r]);
    for (const k of keys) press(k);
    await flush();
    const sent = shell.args_of(command).at(-1) as Record<string, unknown>;
    expect(command === "set_settings" ? sent.settings : sent).toMatchObject(args);
  });

  it("i on an ignored app takes it out of the list", async () => {
    const { shell } = await open_with([update(foo)], (s) => s.answer("get_settings", { ...default_settings, ignored: [foo.bundleId] }));
    press("g");
    press("i");
    press("j");
    press("i");
    await flush();
    expect(shell.args_of("set_settings").at(-1)?.settings).toMatchObject({ ignored: [] });
  });
});

describe("the g chord", () => {
  it.each<[string, string[], string]>([
    ["g then u", ["g", "u"], "Updates"],
    ["g then c", ["g", "c"], "Up to date"],
    ["g then s", ["g", "s"], "Unsupported"],
    ["g then i", ["g", "i"], "Ignored"],
    ["g then h", ["g", "h"], "History"],
    ["g then g starts afresh", ["g", "g", "c"], "Up to date"],
    ["g then x ends it", ["g", "x", "c"], "Updates"],
  ])("%s", async (_, keys, view) => {
    await open_with();
    for (const k of keys) press(k);
    expect(title()).toBe(view);
  });

  it.each<[string, KeyboardEventInit]>([
    ["Shift", { shiftKey: true }],
    ["Control", { ctrlKey: true }],
    ["Alt", { altKey: true }],
    ["Meta", { metaKey: true }],
  ])("a lone %s press keeps the chord", async (modifier, held) => {
    const { shell } = await open_with();
    press("j");
    press("g");
    press(modifier, held);
    press("c");
    expect(title()).toBe("Up to date");
    press("j");
    press("g");
    press(modifier, held);
    press("U", { shiftKey: true });
    await flush();
    expect([title(), selected()]).toEqual(["Updates", undefined]);
    expect(shell.commands()).not.toContain("update_apps");
  });

  it("shows the view without updating, clearing the selection; after 800 ms u updates", async () => {
    const { shell } = await open_with();
    press("j");
    press("Enter");
    press("g");
    press("u");
    expect([selected(), panel()]).toEqual([undefined, null]);
    press("j");
    press("g");
    await flush(799);
    press("c");
    expect(title()).toBe("Up to date");
    press("g");
    press("u");
    press("j");
    press("g");
    await flush(800);
    press("u");
    await flush();
    expect(title()).toBe("Updates");
    expect(shell.args_of("update_apps")).toEqual([{ ids: [foo.path] }]);
  });
});

describe("Command shortcuts", () => {
  const MAC = "MacIntel";
  const PC = "Linux x86_64";
  const on = (platform: string) => vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
  // ⌘ is Meta on a Mac; on a PC keyboard Control does what ⌘ does.
  const commands: [string, string, KeyboardEventInit][] = [
    ["Meta", MAC, { metaKey: true }],
    ["Control", PC, { ctrlKey: true }],
    ["Meta", PC, { metaKey: true }],
  ];
  const shortcuts: [string, string, (s: FakeBridge) => void][] = [
    ["⌘, shows Settings", ",", () => expect(title()).toBe("Settings")],
    ["⌘R checks", "r", (s) => expect(s.commands().filter((c) => c === "check_updates")).toHaveLength(2)],
    ["⌘U updates all", "u", (s) => expect(s.args_of("update_apps")).toEqual([{ ids: three.map((r) => r.id) }])],
    ["⌘F opens the palette", "f", () => expect(palette()).toBe(true)],
    ["⌘K opens the palette", "k", () => expect(palette()).toBe(true)],
  ];
  it.each(shortcuts.flatMap(([name, key, check]) => commands.map(([held, platform, init]) => [name, held, platform, key, init, check] as const)))(
    "%s with %s on %s, also from a text field",
    async (_, _held, platform, key, init, check) => {
      on(platform);
      const { shell } = await open_with();
      shell.emit("loam://check-finished", 1);
      const field = document.body.appendChild(document.createElement("input"));
      field.focus();
      expect(press(key, init, field)).toBe(false);
      await flush();
      check(shell);
    },
  );

  it("on a Mac, Control is no ⌘: the keys are left to the page", async () => {
    on(MAC);
    const { shell } = await open_with();
    shell.emit("loam://check-finished", 1);
    const before = shell.commands().length;
    for (const k of ["k", ",", "r", "u", "f"]) expect(press(k, { ctrlKey: true }, window)).toBe(true);
    await flush();
    expect([shell.commands().length, title(), palette()]).toEqual([before, "Updates", false]);
  });

  it("on a PC the palette keeps its own Control keys, and Control+K closes it", async () => {
    on(PC);
    const { shell } = await open_with();
    press("k", { ctrlKey: true });
    const input = screen.getByRole("textbox", { name: "Command" });
    const active = () => screen.getByRole("option", { selected: true }).textContent;
    const first = active();
    expect(press("n", { ctrlKey: true }, input)).toBe(false);
    expect(active()).not.toBe(first);
    expect(press("p", { ctrlKey: true }, input)).toBe(false);
    expect(active()).toBe(first);
    expect(press("k", { ctrlKey: true }, input)).toBe(false);
    expect(palette()).toBe(false);
    expect(shell.commands()).not.toContain("update_apps");
  });

  it("while the palette is open only ⌘K acts, and it closes the palette", async () => {
    const { shell } = await open_with();
    press("j");
    press("k", { metaKey: true });
    const before = shell.commands().length;
    for (const k of [",", "r", "u"]) press(k, { metaKey: true });
    for (const k of ["g", "h", "u", "i", "/"]) press(k, {}, window);
    await flush();
    expect(shell.commands()).toHaveLength(before);
    expect(title()).toBe("Updates");
    press("k", { metaKey: true });
    expect(palette()).toBe(false);
    expect(selected()).toBe("Foo");
  });

  it("/ opens the palette outside a text field only", async () => {
    await open_with();
    const field = document.body.appendChild(document.createElement("textarea"));
    field.focus();
    expect(press("/", {}, field)).toBe(true);
    expect(palette()).toBe(false);
    press("Escape", {}, field);
    expect(field).not.toHaveFocus();
    expect(press("/")).toBe(false);
    expect(palette()).toBe(true);
  });

  it("letters typed in a text field are not shortcuts and keep a pending chord", async () => {
    const { shell } = await open_with();
    press("j");
    press("g");
    const field = document.body.appendChild(document.createElement("input"));
    field.focus();
    for (const k of ["j", "u", "i", "Enter"]) expect(press(k, {}, field)).toBe(true);
    field.blur();
    press("c");
    await flush();
    expect(title()).toBe("Up to date");
    expect(shell.commands()).not.toContain("update_apps");
  });
});

describe("keys a focused control reads itself", () => {
  it.each<[string, () => HTMLElement]>([
    ["a button", () => screen.getByRole("button", { name: /Search/ })],
    ["a drop-down", () => document.body.appendChild(document.createElement("select"))],
    ["a checkbox", () => Object.assign(document.body.appendChild(document.createElement("input")), { type: "checkbox" })],
    ["a link", () => Object.assign(document.body.appendChild(document.createElement("a")), { href: "https://example.com" })],
    ["a menu item", () => Object.assign(document.body.appendChild(document.createElement("div")), { role: "menuitem", tabIndex: 0 })],
  ])("%s keeps Return, Space and the arrows", async (_, make) => {
    const { shell } = await open_with();
    press("j");
    press("Enter");
    const control = make();
    if (control.tagName === "DIV") control.setAttribute("role", "menuitem");
    control.focus();
    for (const k of ["Enter", " ", "ArrowDown", "ArrowUp"]) expect(press(k, {}, control)).toBe(true);
    expect([selected(), panel()]).toEqual(["Foo", "Foo details"]);
    // The letters still act from there.
    press("j", {}, control);
    expect(selected()).toBe("Bar");
    expect(shell.commands()).not.toContain("update_apps");
  });
});

describe("on the History and Settings pages", () => {
  it.each(["history", "settings"])("row keys leave the unseen selection alone (%s)", async (view) => {
    const { shell } = await open_with();
    shell.emit("loam://select", foo.path);
    shell.emit("loam://navigate", view);
    await flush();
    for (const k of ["u", "i", "Enter", " ", "j", "ArrowDown", "k"]) expect(press(k, {}, window)).toBe(true);
    await flush();
    expect(shell.commands()).not.toContain("update_apps");
    expect(shell.commands()).not.toContain("set_settings");
    shell.emit("loam://navigate", "updates");
    await flush();
    expect([selected(), panel()]).toEqual(["Foo", "Foo details"]);
  });
});
