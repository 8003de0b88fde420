import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Builds the page into dist/, which the shell embeds; runs the page's tests in jsdom.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Keep every asset a file: the page runs under a policy without inline scripts or styles.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/testing/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "scripts/**/*.test.{ts,mjs}"],
    restoreMocks: true,
    // Generous for a machine busy building C++ beside the tests.
    testTimeout: 30_000,
  },
});
