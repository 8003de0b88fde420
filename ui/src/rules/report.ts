// The wording of a wrong-version report: the text the user can copy, and what `send_report` sends.
import type { Finding, Row, Source, WrongVersion } from "../bridge/records";

export const source_names: Record<Source, string> = {
  sparkle: "Sparkle",
  electron: "Electron",
  appStore: "App Store",
  github: "GitHub",
  homebrew: "Homebrew",
};

export function source_name(source: Source): string {
  return source_names[source] ?? source;
}

// "2.0 (build 200)" when the build is worth naming. An empty build text names nothing.
function with_build(version: string, build: string | null, always: boolean): string {
  return build && (always || build !== version) ? `${version} (build ${build})` : version;
}

function detail_lines(row: Row): string[] {
  const report = row.report;
  if (!report) return [];
  return [
    ...report.findings.map(
      (f) =>
        `${source_name(f.source)}: ${with_build(f.version, f.build, true)}` +
        (f.isUpdate ? " — called an update" : ""),
    ),
    ...report.errors.map((e) => `${source_name(e.source)}: no answer (${e.message})`),
  ];
}

/** The plain-text report; `version` is Loam's own, null while unknown. */
export function report_text(row: Row, version: string | null): string {
  const { app } = row;
  return [
    `Loam ${version ?? "?"}: wrong version report`,
    `App: ${app.name} (${app.bundleId})`,
    `Installed: ${with_build(app.version, app.build, false)}`,
    ...detail_lines(row),
  ].join("\n");
}

function chosen_finding(row: Row): Finding | null {
  const report = row.report;
  if (!report) return null;
  return report.best ?? report.findings.find((f) => f.isUpdate) ?? report.findings[0] ?? null;
}

/** The record `send_report` sends; the shell adds its own and the macOS version. */
export function report_payload(row: Row): WrongVersion {
  const { app } = row;
  const finding = chosen_finding(row);
  return {
    app: app.name,
    bundleId: app.bundleId,
    installed: with_build(app.version, app.build, false),
    found: finding ? with_build(finding.version, finding.build, false) : "",
    source: finding?.source ?? "",
    url: finding?.pageUrl ?? finding?.releaseNotesUrl ?? finding?.downloadUrl ?? "",
    note: detail_lines(row).join(" · "),
  };
}
