// Ranking of palette entries against the typed text.
import type { ReactNode } from "react";

export type PaletteEntry = {
  id: string;
  group: "Actions" | "Go to" | "Apps";
  label: string;
  keys?: readonly string[];
  icon?: ReactNode;
  run: () => void;
};

export const MAX_RESULTS = 50;

/** Lower is better; null when the query's letters are not all in the label, in order. */
export function fuzzy_score(label: string, query: string): number | null {
  const text = label.toLowerCase();
  const q = query.toLowerCase().replace(/\s+/g, "");
  if (q === "") return 0;
  const at = text.indexOf(q);
  if (at === 0) return 0;
  if (at > 0) return 1 + at / 100;
  let cursor = 0;
  let gaps = 0;
  for (const ch of q) {
    const found = text.indexOf(ch, cursor);
    if (found < 0) return null;
    gaps += found - cursor;
    cursor = found + ch.length;
  }
  return 10 + gaps;
}

/** The entries that match, best first (ties and an empty query keep the given order), at most 50. */
export function rank(entries: readonly PaletteEntry[], query: string): PaletteEntry[] {
  const scored = entries
    .map((entry, i) => ({ entry, i, score: fuzzy_score(entry.label, query) }))
    .filter((x): x is { entry: PaletteEntry; i: number; score: number } => x.score !== null);
  if (query !== "") scored.sort((a, b) => a.score - b.score || a.i - b.i);
  return scored.slice(0, MAX_RESULTS).map((x) => x.entry);
}
