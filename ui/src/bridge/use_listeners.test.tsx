import { render } from "@testing-library/react";
import { act, StrictMode, useState } from "react";
import { describe, expect, it } from "vitest";
import { install_fake_bridge } from "../testing/fake_bridge";
import { commands } from "./commands";
import { use_listeners } from "./use_listeners";

function Counter() {
  const [reports, setReports] = useState<string[]>([]);
  use_listeners(
    {
      "loam://report": (r: { id: string }) => setReports((list) => [...list, r.id]),
      "loam://check-finished": () => {},
    },
    () => {
      commands.check_updates().catch(() => {});
    },
  );
  return <output>{reports.join(",")}</output>;
}

describe("use_listeners", () => {
  it.each([
    ["alone", (ui: React.ReactElement) => ui],
    ["in strict mode", (ui: React.ReactElement) => <StrictMode>{ui}</StrictMode>],
  ])("sends the first command only after every listener is confirmed (%s)", async (_, wrap) => {
    const shell = install_fake_bridge().defer("plugin:event|listen").answer("check_updates", 3);
    const { container, unmount } = render(wrap(<Counter />));
    await act(async () => {});
    const first = shell.pending("plugin:event|listen");
    expect(first.length).toBeGreaterThanOrEqual(2);
    expect(shell.commands()).toEqual([]);

    // Confirm all but the last; still nothing sent.
    await act(async () => {
      for (const call of shell.pending().slice(0, -1)) call.resolve(null);
    });
    expect(shell.commands()).toEqual([]);
    await act(async () => {
      for (const call of shell.pending()) call.resolve(null);
    });
    expect(shell.commands()).toEqual(["check_updates"]);
    expect(shell.listening().sort()).toEqual(["loam://check-finished", "loam://report"]);

    shell.emit("loam://report", { id: "/Applications/A.app" });
    expect(container.textContent).toBe("/Applications/A.app");

    unmount();
    await act(async () => {});
    expect(shell.listening()).toEqual([]);
  });

  it("starts even when a registration is refused", async () => {
    const shell = install_fake_bridge().fail("plugin:event|listen", "not allowed").answer("check_updates", 0);
    render(<Counter />);
    await act(async () => {});
    expect(shell.commands()).toEqual(["check_updates"]);
  });
});
