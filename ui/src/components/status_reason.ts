// The line shown for an application that has no update to offer.
import type { Row } from "../bridge/records";
import { source_name } from "../rules/report";

export function status_reason(row: Row): string {
  const report = row.report;
  if (!report) return "Checking…";
  if (report.notice?.kind === "setapp") return "Managed by Setapp";
  if (report.status === "failed") {
    const first = report.errors[0];
    return first ? `${source_name(first.source)} didn't answer` : "Check failed";
  }
  return "No update source found";
}
