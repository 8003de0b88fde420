// Size of the built page as the shell stores it: script and stylesheet of ui/dist, each
// Brotli-compressed at the highest quality. The goal is under 100 KB for both together.
//   (cd ui && npx vite build) && node bench/page_size.mjs
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const assets = fileURLToPath(new URL("../ui/dist/assets", import.meta.url));
const goal = 100_000;
let total = 0;
for (const file of readdirSync(assets).filter((f) => /\.(js|css)$/.test(f)).sort()) {
  const raw = readFileSync(join(assets, file));
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  }).length;
  total += packed;
  console.log(`${file.padEnd(28)} ${String(raw.length).padStart(8)} B  brotli ${String(packed).padStart(7)} B`);
}
console.log(`script + stylesheet, brotli: ${total} B of ${goal} B (${((100 * total) / goal).toFixed(1)}%)`);
process.exit(total < goal ? 0 : 1);
