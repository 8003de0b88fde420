// How rows sort into the views and groups, which updates need the user or "Update all" takes,
// and when the mass-failure banner shows. Pure functions of the shell's records.
import type { Install, Phase, Phases, Report, Row, Source } from "../bridge/records";

export type Bucket = "updates" | "current" | "other" | "ignored";
export type SourceFilter = "all" | Source;
export type GroupKey = "oneClick" | "appStore" | "manual" | "needsYou" | "held" | "updated";

/** Sources in the order of their value. */
export const sources: readonly Source[] = ["sparkle", "electron", "appStore", "github", "homebrew"];

/** Update groups in display order, with their headings. */
export const update_group_headings: ReadonlyArray<readonly [GroupKey, string]> = [
  ["oneClick", "Ready to install"],
  ["appStore", "App Store"],
  ["manual", "Finish in the app"],
  ["needsYou", "Needs you"],
  ["held", "Skipped"],
  ["updated", "Updated"],
];

export function bucket_of(row: Row, ignored: readonly string[]): Bucket {
  if (ignored.includes(row.app.bundleId)) return "ignored";
  const report = row.report;
  if (report?.notice?.kind === "setapp") return "other";
  if (report?.status === "updateAvailable") return "updates";
  if (report?.status === "upToDate") return "current";
  return "other";
}

export function buckets(rows: readonly Row[], ignored: readonly string[]): Record<Bucket, Row[]> {
  const out: Record<Bucket, Row[]> = { updates: [], current: [], other: [], ignored: [] };
  for (const row of rows) out[bucket_of(row, ignored)].push(row);
  return out;
}

export function source_matches(row: Row, filter: SourceFilter): boolean {
  return filter === "all" || row.report?.best?.source === filter;
}

export function source_counts(rows: readonly Row[]): Record<SourceFilter, number> {
  const counts: Record<SourceFilter, number> = { all: rows.length, sparkle: 0, electron: 0, appStore: 0, github: 0, homebrew: 0 };
  for (const row of rows) {
    const source = row.report?.best?.source;
    if (source) counts[source] += 1;
  }
  return counts;
}

/** The routes the shell installs by itself. */
export function one_click(install: Install): boolean {
  return install.kind === "homebrew" || install.kind === "download";
}

export function needs_you(report: Report | undefined, askMajor = true): boolean {
  if (!report || report.status !== "updateAvailable" || report.hold) return false;
  return report.notice !== null || (askMajor && report.major);
}

export function update_groups(
  rows: readonly Row[],
  phases: Phases,
  askMajor = true,
): { key: GroupKey; rows: Row[] }[] {
  const groups = new Map<GroupKey, Row[]>(update_group_headings.map(([key]) => [key, []]));
  for (const row of rows) groups.get(group_of(row, phases, askMajor))!.push(row);
  return [...groups].filter(([, list]) => list.length > 0).map(([key, list]) => ({ key, rows: list }));
}

function group_of(row: Row, phases: Phases, askMajor: boolean): GroupKey {
  const report = row.report;
  if (phases[row.app.path]?.phase === "done") return "updated";
  if (report?.hold) return "held";
  if (needs_you(report, askMajor)) return "needsYou";
  if (report && one_click(report.install)) return "oneClick";
  if (report?.install.kind === "appStore") return "appStore";
  return "manual";
}

/** True while a job is under way; "done", "handoff" and "failed" end it. */
export function is_busy(phase: Phase | undefined): boolean {
  switch (phase?.phase) {
    case "queued":
    case "downloading":
    case "verifying":
    case "waiting":
    case "installing":
      return true;
    default:
      return false;
  }
}

/** The share of the job that is done, or null when there is no progress to draw. */
export function progress_fraction(phase: Phase | undefined): number | null {
  if (phase?.phase === "downloading" && phase.total) return phase.received / phase.total;
  if (phase?.phase === "verifying") return 1;
  return null;
}

/** What "Update all" takes from the rows of the "updates" bucket, in their order. */
export function update_all_set(rows: readonly Row[], phases: Phases, askMajor = true): Row[] {
  return rows.filter((row) => {
    const report = row.report;
    const phase = phases[row.app.path];
    return (
      report?.status === "updateAvailable" &&
      !report.hold &&
      !needs_you(report, askMajor) &&
      phase?.phase !== "done" &&
      !is_busy(phase)
    );
  });
}

/** (failed, checked) when at least half of the checked applications failed. */
export function mass_failure(rows: readonly Row[]): { failed: number; checked: number } | null {
  const checked = rows.filter((r) => r.report).length;
  const failed = rows.filter((r) => r.report?.status === "failed").length;
  return checked > 0 && failed > 0 && failed / checked >= 0.5 ? { failed, checked } : null;
}

/** Adds the value when the list lacks it, else removes every occurrence; always a copy. */
export function toggle_member<T>(list: readonly T[], value: T): T[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}
