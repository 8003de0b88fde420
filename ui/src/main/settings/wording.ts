// The settings page's fixed choices and the words of its sizes, hours and choice counts.
import type { Settings } from "../../bridge/records";
import type { Choice } from "./controls";

/** The maker's web site, which the About texts name. */
export const MAKER_SITE = "larchmere.co";

export const check_intervals: readonly Choice[] = [
  [0, "Never"],
  [1, "Every hour"],
  [6, "Every 6 hours"],
  [24, "Every day"],
  [168, "Every week"],
];
export const interval_other = (n: number) => `Every ${n} hours`;

export const backup_days: readonly Choice[] = [[7, "7 days"], [30, "30 days"], [90, "90 days"], [0, "Forever"]];
export const days_other = (n: number) => `${n} days`;

export const backup_sizes: readonly Choice[] = [[5, "5 GB"], [10, "10 GB"], [25, "25 GB"], [0, "No limit"]];
export const size_other = (n: number) => `${n} GB`;

export function size_text(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes > 0) return "under 1 MB";
  return "0 MB";
}

/** An hour of the day as the user's locale writes it, alone (12- or 24-hour). */
export function hour_label(hour: number): string {
  return new Date(2000, 0, 1, hour).toLocaleTimeString(undefined, { hour: "numeric" });
}

export const hours: readonly Choice[] = Array.from({ length: 24 }, (_, h) => [h, hour_label(h)] as const);

/** "2 ignored, 1 skipped": the per-application choices the settings hold, empty when none. */
export function choices_text(s: Settings): string {
  const counts: [number, string][] = [
    [s.ignored.length, "ignored"],
    [s.beta.length, "on beta channels"],
    [Object.keys(s.skipped).length, "skipped"],
    [Object.keys(s.snoozed).length, "reminding later"],
    [Object.keys(s.pinned).length, "staying on a version"],
  ];
  return counts
    .filter(([n]) => n > 0)
    .map(([n, what]) => `${n} ${what}`)
    .join(", ");
}
