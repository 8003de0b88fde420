import { expect, it } from "vitest";
import { SHELL_DEFAULT_SETTINGS_JSON } from "../testing/records";
import { default_settings } from "./records";

it("starts from the shell's own default settings, key for key and in its order", () => {
  expect(JSON.stringify(default_settings, null, 2)).toBe(SHELL_DEFAULT_SETTINGS_JSON);
});
