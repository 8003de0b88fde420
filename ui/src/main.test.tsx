import { screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { install_fake_bridge } from "./testing/fake_bridge";

vi.mock("./main/MainWindow", () => ({ MainView: () => <p>main view</p> }));
vi.mock("./popover/Popover", () => ({ PopoverView: () => <p>popover view</p> }));

async function load_entry() {
  vi.resetModules();
  await import("./main");
}

describe("the page's entry", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });

  it.each([
    { label: "popover", shown: "popover view" },
    { label: "main", shown: "main view" },
  ])("draws the $shown in the window labelled $label", async ({ label, shown }) => {
    install_fake_bridge(label);
    await load_entry();
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  it("stops without a root element", async () => {
    document.body.innerHTML = "";
    vi.resetModules();
    await expect(import("./main")).rejects.toThrow("No #root element in index.html.");
  });
});
