// The history page's words: the day a group stands for, an entry's time and what happened.
import type { Entry, Source } from "../../bridge/records";
import { source_name } from "../../rules";

const DAY_MS = 86_400_000;

function midnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** "Today", "Yesterday" or the local date with its weekday, for a time in seconds. */
export function day_label(at: number, now_ms: number): string {
  const days = Math.round((midnight(now_ms) - midnight(at * 1000)) / DAY_MS);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  return new Date(at * 1000).toLocaleDateString(undefined, {
    weekday: "long",
    month: "short",
    day: "numeric",
  });
}

export function time_label(at: number): string {
  return new Date(at * 1000).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

export function entry_text(e: Entry): string {
  const to = e.to ?? "?";
  switch (e.outcome) {
    case "updated": {
      const source = e.source === null ? "" : ` · ${source_name(e.source as Source)}`;
      return `${e.from} → ${to}${source} · ${e.how === "automatic" ? "automatic" : "by you"}`;
    }
    case "rolledBack":
      return `Rolled back ${e.from} → ${to}${e.message ? ` · ${e.message}` : ""}`;
    case "handedOff":
      return `${e.from} → ${to} · ${e.message ?? "finish elsewhere"}`;
    case "failed":
      return e.message ?? "Failed";
  }
}
