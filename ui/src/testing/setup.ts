// Runs before every test file: DOM matchers, and a clean page and bridge after each test.
// With LOAM_CLASS_LOG set, it also records every class the tests drew, even for a moment, so the
// build can check that the stylesheet defines each of them.
import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach } from "vitest";
import { remove_fake_bridge } from "./fake_bridge";

// A loaded machine (CI building C++ beside the page's tests) can take seconds to draw; waiting
// longer only slows a test that is failing anyway.
configure({ asyncUtilTimeout: 10_000 });

const log_dir = process.env.LOAM_CLASS_LOG;
const drawn = new Set<string>();

function note(node: Node): void {
  // The desktop page's elements are styled by its own stylesheet.
  if (!(node instanceof Element) || node.closest("[data-desk-page]")) return;
  for (const el of [node, ...node.querySelectorAll("[class]")]) {
    for (const name of el.classList) drawn.add(name);
  }
}

const observer = new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === "attributes") note(r.target);
    else r.addedNodes.forEach(note);
  }
});
if (log_dir) {
  observer.observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["class"] });
}

afterEach(() => {
  observer.takeRecords().forEach((r) => (r.type === "attributes" ? note(r.target) : r.addedNodes.forEach(note)));
  cleanup();
  remove_fake_bridge();
  localStorage.clear();
});

afterAll(() => {
  observer.disconnect();
  if (log_dir && drawn.size > 0) {
    writeFileSync(join(log_dir, `${randomUUID()}.json`), JSON.stringify([...drawn]));
  }
});
