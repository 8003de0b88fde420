import { act, fireEvent, screen, within } from "@testing-library/react";
import type { ComponentType } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandIcon, SearchIcon } from "../../components";
import { app, update } from "../../testing/records";
import { click, flush, open_main, run_check } from "../harness";
import "../../../../shell/desktop/web/page/keys.js";

afterEach(() => {
  vi.restoreAllMocks();
});

const MAC = "MacIntel";
const PCS = ["Linux x86_64", "Win32"];
const on = (platform: string) => vi.spyOn(navigator, "platform", "get").mockReturnValue(platform);
const caps = (el: Element) => [...el.querySelectorAll("kbd")].map((k) => k.textContent);
// The status menu's words for an accelerator, as the desktop page draws them.
const menu_text = (accelerator: string) =>
  (window as unknown as { __loamShortcutText: (a: string) => string }).__loamShortcutText(accelerator);

async function open_with_updates() {
  const opened = await open_main();
  run_check(opened.shell, [update(app("Foo")), update(app("Bar"))]);
  await flush();
  return opened;
}

// The shortcut key a label names: ⌘ on a Mac; Control, as the platform writes it, elsewhere.
// The palette's search box shows the ⌘ sign only where ⌘ is the shortcut key.
const platforms: [
  string,
  { caps: string; text: (key: string) => string; menu: string[]; icon: ComponentType },
][] = [
  [MAC, { caps: "⌘", text: (k) => `⌘${k}`, menu: ["⌘U", "⌘R", "⌘Q", "⇧⌘K"], icon: CommandIcon }],
  ...PCS.map((p): (typeof platforms)[number] => [
    p,
    { caps: "Ctrl", text: (k) => `Ctrl+${k}`, menu: ["Ctrl+U", "Ctrl+R", "Ctrl+Q", "Shift+Ctrl+K"], icon: SearchIcon },
  ]),
];

describe.each(platforms)("shortcut labels on %s", (platform, want) => {
  it("the Update all hint and the toolbar's tooltips", async () => {
    on(platform);
    await open_with_updates();
    expect(caps(screen.getByRole("button", { name: /^Update all 2/ }))).toEqual([want.caps, "U"]);
    expect(screen.getByRole("button", { name: /Check/ })).toHaveAttribute("title", `Check for updates (${want.text("R")})`);
    expect(screen.getByRole("button", { name: /Search/ })).toHaveAttribute("title", `Search or run a command (${want.text("K")})`);
    expect(screen.getByRole("button", { name: /Settings/ })).toHaveAttribute("title", `Settings (${want.text(",")})`);
  });

  it("the palette's key caps and search icon", async () => {
    on(platform);
    await open_with_updates();
    await click(screen.getByRole("button", { name: /Search/ }));
    const row = (name: string) => within(screen.getByRole("listbox", { name: "Results" })).getByRole("option", { name: new RegExp(`^${name}`) });
    expect(caps(row("Update all \\(2\\)"))).toEqual([want.caps, "U"]);
    expect(caps(row("Check for updates"))).toEqual([want.caps, "R"]);
    expect(caps(row("Settings"))).toEqual([want.caps, ","]);
    expect(caps(row("History"))).toEqual(["G", "H"]);
    const Icon = want.icon;
    expect(document.querySelector(".palette-input svg")?.outerHTML).toBe(renderToStaticMarkup(<Icon />));
  });

  it("the status menu's shortcuts", () => {
    on(platform);
    expect(["CmdOrCtrl+U", "CmdOrCtrl+R", "CmdOrCtrl+Q", "Shift+CmdOrCtrl+K"].map(menu_text)).toEqual(want.menu);
  });
});

describe("Control+R with the palette open", () => {
  it.each<[string, boolean]>([
    ["Linux x86_64", true],
    ["Win32", true],
    [MAC, false],
  ])("on %s checks: %s", async (platform, checks) => {
    on(platform);
    const { shell } = await open_with_updates();
    await click(screen.getByRole("button", { name: /Search/ }));
    const input = screen.getByRole("textbox", { name: "Command" });
    const before = shell.commands().filter((c) => c === "check_updates").length;
    let kept = true;
    act(() => {
      kept = fireEvent.keyDown(input, { key: "r", ctrlKey: true });
    });
    await flush();
    // Off a Mac the browser never sees it (no reload); on a Mac it is no shortcut.
    expect(kept).toBe(!checks);
    expect(shell.commands().filter((c) => c === "check_updates").length - before).toBe(checks ? 1 : 0);
    expect(screen.queryByRole("dialog", { name: "Command menu" })).not.toBeNull();
  });
});
