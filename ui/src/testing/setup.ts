// Runs before every test file: DOM matchers, and a clean page and bridge after each test.
// With LOAM_CLASS_LOG set, it also records every class the tests drew, so the build can check
// that the stylesheet defines each of them.
import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach } from "vitest";
import { remove_fake_bridge } from "./fake_bridge";

const drawn = new Set<string>();

afterEach(() => {
  for (const el of document.querySelectorAll("[class]")) {
    for (const name of el.classList) drawn.add(name);
  }
  cleanup();
  remove_fake_bridge();
  localStorage.clear();
});

afterAll(() => {
  const dir = process.env.LOAM_CLASS_LOG;
  if (dir && drawn.size > 0) {
    writeFileSync(join(dir, `${randomUUID()}.json`), JSON.stringify([...drawn]));
  }
});
