import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { install_fake_bridge } from "../testing/fake_bridge";
import { app } from "../testing/records";
import { AppIcon, icon_cache } from "./AppIcon";

const PNG = "data:image/png;base64,AAAA";
const img = (c: HTMLElement) => c.querySelector("img.icon");
const monogram = (c: HTMLElement) => c.querySelector(".icon.monogram")?.textContent;

describe("AppIcon", () => {
  it("asks once for two elements of one path, and both show the answer", async () => {
    const shell = install_fake_bridge().defer("app_icon");
    const safari = app("Twice", { iconFile: "AppIcon.icns" });
    const { container } = render(
      <>
        <AppIcon app={safari} />
        <AppIcon app={safari} />
      </>,
    );
    expect(shell.args_of("app_icon")).toEqual([{ path: safari.path, iconFile: "AppIcon.icns" }]);
    expect(screen.queryAllByRole("img", { hidden: true })).toHaveLength(0);
    await act(async () => shell.pending("app_icon")[0].resolve(PNG));
    const images = container.querySelectorAll("img.icon");
    expect([...images].map((i) => i.getAttribute("src"))).toEqual([PNG, PNG]);
    expect(images[0]).toHaveAttribute("alt", "");
    expect(images[0]).toHaveAttribute("draggable", "false");

    render(<AppIcon app={safari} />);
    expect(shell.args_of("app_icon")).toHaveLength(1);
  });

  it("drops an answer for the application it no longer shows, but keeps it cached", async () => {
    const shell = install_fake_bridge().defer("app_icon");
    const first = app("Old", { iconFile: "old.icns" });
    const second = app("New", { iconFile: "new.icns" });
    const { container, rerender } = render(<AppIcon app={first} />);
    rerender(<AppIcon app={second} />);
    await act(async () => shell.pending("app_icon")[0].resolve(PNG));
    expect(img(container)).toBeNull();
    expect(monogram(container)).toBe("N");
    expect(icon_cache.get(first.path)).toBe(PNG);

    rerender(<AppIcon app={first} />);
    expect(img(container)).toHaveAttribute("src", PNG);
  });

  it.each([
    ["no icon file: no request, no entry", app("zed", { iconFile: null }), null, "Z", 0, false],
    ["a null answer", app("émile", { iconFile: "a.icns" }), null, "É", 1, true],
    ["a rejected request", app("Broken", { iconFile: "b.icns" }), "failed", "B", 1, true],
  ])("%s shows the monogram", async (_, a, answer, letter, requests, cached) => {
    const shell = install_fake_bridge();
    if (answer === "failed") shell.fail("app_icon", "no icon");
    else shell.answer("app_icon", answer);
    const { container } = render(<AppIcon app={a} />);
    await act(async () => {});
    expect(monogram(container)).toBe(letter);
    expect(container.querySelector(".monogram")).toHaveAttribute("aria-hidden", "true");
    expect(shell.args_of("app_icon")).toHaveLength(requests);
    expect(icon_cache.has(a.path)).toBe(cached);
    if (cached) expect(icon_cache.get(a.path)).toBeNull();
  });
});
