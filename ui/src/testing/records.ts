// Records for the page's tests, starting from the JSON the shell's own tests expect it to write.
import type { Finding, InstalledApp, Phase, Report, Row } from "../bridge/records";

// The application and the full report of the shell's report serialisation test, verbatim.
export const SHELL_APP_JSON =
  '{"path":"/Applications/Foo.app","fileName":"Foo","name":"Foo","bundleId":"com.example.foo",' +
  '"version":"1.0","build":null,"sparkleFeed":null,"electronFeed":null,"fromAppStore":false,' +
  '"minimumOs":null,"iconFile":null,"executable":null,"archs":[],"sparkleKey":null,"setapp":false,' +
  '"otherCopies":[]}';

const SPARKLE_JSON =
  '{"source":"sparkle","version":"2.0","build":"","isUpdate":true,"releaseNotes":"Fixes \\"quotes\\"\\nand lines",' +
  '"releaseNotesUrl":"https://example.com/notes","downloadUrl":"https://example.com/Foo-2.0.zip",' +
  '"pageUrl":"https://example.com","minimumOs":"12.0","date":"Mon, 01 Jan 2024 00:00:00 +0000",' +
  '"cask":"foo","signature":"c2ln"}';
const BREW_JSON =
  '{"source":"homebrew","version":"2.0","build":null,"isUpdate":false,"releaseNotes":null,' +
  '"releaseNotesUrl":null,"downloadUrl":null,"pageUrl":null,"minimumOs":null,"date":null,"cask":null,' +
  '"signature":null}';

export const SHELL_FULL_REPORT_JSON =
  '{"id":"/Applications/Foo.app","app":' + SHELL_APP_JSON +
  ',"status":"updateAvailable","best":' + SPARKLE_JSON + ',"findings":[' + SPARKLE_JSON + "," + BREW_JSON +
  '],"errors":[{"source":"github","message":"https://api.github.com/x: 404"}],' +
  '"install":{"kind":"vendor","name":"Microsoft AutoUpdate","path":"/Library/MAU.app"},' +
  '"homebrewCask":"foo","major":true,"notice":{"kind":"vendor","name":"Microsoft AutoUpdate"},' +
  '"hold":{"kind":"snoozed","until":1700000000}}';

export const SHELL_EMPTY_REPORT_JSON =
  '{"id":"/Applications/Foo.app","app":' + SHELL_APP_JSON +
  ',"status":"unsupported","best":null,"findings":[],"errors":[],"install":{"kind":"none"},' +
  '"homebrewCask":null,"major":false,"notice":null,"hold":null}';

/** An application named `name` at /Applications/{name}.app, with the shell's other fields. */
export function app(name: string, fields: Partial<InstalledApp> = {}): InstalledApp {
  const base = JSON.parse(SHELL_APP_JSON) as InstalledApp;
  return {
    ...base,
    path: `/Applications/${name}.app`,
    fileName: name,
    name,
    bundleId: `com.example.${name.toLowerCase()}`,
    ...fields,
  };
}

/** A finding of `source` with the shell's null fields. */
export function finding(source: Finding["source"], version: string, fields: Partial<Finding> = {}): Finding {
  return { ...(JSON.parse(BREW_JSON) as Finding), source, version, ...fields };
}

/** A report for `of`: up to date by default, from the shell's empty report. */
export function report(of: InstalledApp, fields: Partial<Report> = {}): Report {
  const base = JSON.parse(SHELL_EMPTY_REPORT_JSON) as Report;
  return { ...base, id: of.path, app: of, status: "upToDate", ...fields };
}

/** A report offering `version` from `source` through a download. */
export function update(of: InstalledApp, version = "2.0", fields: Partial<Report> = {}): Report {
  const best = finding("sparkle", version, { isUpdate: true });
  return report(of, {
    status: "updateAvailable",
    best,
    findings: [best],
    install: { kind: "download", url: `https://example.com/${of.fileName}.zip` },
    ...fields,
  });
}

/** A row of `name` with the report that `make` builds for it (none when not given). */
export function row(name: string, make?: (a: InstalledApp) => Report): Row {
  const a = app(name);
  return make ? { app: a, report: make(a) } : { app: a };
}

export const phase = {
  queued: { phase: "queued" } as Phase,
  downloading: (received: number, total: number | null): Phase => ({ phase: "downloading", received, total }),
  verifying: { phase: "verifying" } as Phase,
  waiting: { phase: "waiting", message: "Quit Foo to go on" } as Phase,
  installing: { phase: "installing" } as Phase,
  done: { phase: "done", version: "2.0" } as Phase,
  handoff: { phase: "handoff", message: "Opened the App Store" } as Phase,
  failed: { phase: "failed", message: "the download failed" } as Phase,
};

// The shell's defaults as its settings test expects `settings.json` to hold them, verbatim.
export const SHELL_DEFAULT_SETTINGS_JSON =
  "{\n" +
  '  "checkEveryHours": 6,\n' +
  '  "notify": true,\n' +
  '  "autoUpdate": true,\n' +
  '  "menuBar": true,\n' +
  '  "showInDock": true,\n' +
  '  "ignored": [],\n' +
  '  "beta": [],\n' +
  '  "skipped": {},\n' +
  '  "snoozed": {},\n' +
  '  "pinned": {},\n' +
  '  "autoSkipOpen": true,\n' +
  '  "autoNoPassword": true,\n' +
  '  "askMajor": true,\n' +
  '  "quietHours": null,\n' +
  '  "backupDays": 30,\n' +
  '  "backupMaxGb": 10\n' +
  "}";
