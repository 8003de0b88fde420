// The shell's records as its JSON carries them (keys in lower camel case, as written).

export type Arch = "arm64" | "x86_64";
export type Source = "sparkle" | "electron" | "appStore" | "github" | "homebrew";
export type Status = "updateAvailable" | "upToDate" | "unsupported" | "failed";

export type ElectronFeed =
  | { provider: "github"; owner: string; repo: string }
  | { provider: "generic"; url: string };

export interface InstalledApp {
  path: string;
  fileName: string;
  name: string;
  bundleId: string;
  version: string;
  build: string | null;
  sparkleFeed: string | null;
  electronFeed: ElectronFeed | null;
  fromAppStore: boolean;
  minimumOs: string | null;
  iconFile: string | null;
  executable: string | null;
  archs: Arch[];
  sparkleKey: string | null;
  setapp: boolean;
  otherCopies: string[];
}

export interface Finding {
  source: Source;
  version: string;
  build: string | null;
  isUpdate: boolean;
  releaseNotes: string | null;
  releaseNotesUrl: string | null;
  downloadUrl: string | null;
  pageUrl: string | null;
  minimumOs: string | null;
  date: string | null;
  cask: string | null;
  signature: string | null;
}

export interface SourceError {
  source: Source;
  message: string;
}

export type Install =
  | { kind: "homebrew"; cask: string }
  | { kind: "appStore"; url: string }
  | { kind: "download"; url: string }
  | { kind: "openApp" }
  | { kind: "website"; url: string }
  | { kind: "vendor"; name: string; path: string }
  | { kind: "none" };

export type Notice =
  | { kind: "needsMacOs"; version: string }
  | { kind: "vendor"; name: string }
  | { kind: "setapp" };

export type Hold =
  | { kind: "skipped"; version: string }
  | { kind: "snoozed"; until: number }
  | { kind: "pinned"; major: number };

export interface Report {
  id: string;
  app: InstalledApp;
  status: Status;
  best: Finding | null;
  findings: Finding[];
  errors: SourceError[];
  install: Install;
  homebrewCask: string | null;
  major: boolean;
  notice: Notice | null;
  hold: Hold | null;
}

/** The `loam://update` payload without its `id`: one application's progress. */
export type Phase =
  | { phase: "queued" }
  | { phase: "downloading"; received: number; total: number | null }
  | { phase: "verifying" }
  | { phase: "waiting"; message: string }
  | { phase: "installing" }
  | { phase: "done"; version: string }
  | { phase: "handoff"; message: string }
  | { phase: "failed"; message: string };

export type PhaseName = Phase["phase"];

/** The `loam://update` payload. */
export type UpdateEvent = Phase & { id: string };

/** Report id (the application's path) → its last phase. */
export type Phases = Record<string, Phase>;

export interface QuietHours {
  from: number;
  to: number;
}

export interface Settings {
  checkEveryHours: number;
  notify: boolean;
  autoUpdate: boolean;
  menuBar: boolean;
  showInDock: boolean;
  ignored: string[];
  beta: string[];
  skipped: Record<string, string>;
  snoozed: Record<string, number>;
  pinned: Record<string, number>;
  autoSkipOpen: boolean;
  autoNoPassword: boolean;
  askMajor: boolean;
  quietHours: QuietHours | null;
  backupDays: number;
  backupMaxGb: number;
}

export interface Backup {
  bundleId: string;
  version: string;
  path: string;
  newest: boolean;
  made: number;
}

export interface BackupSummary {
  totalBytes: number;
  deletedAppsBytes: number;
  count: number;
  folder: string;
}

export interface SelfUpdate {
  current: string;
  version: string;
  notes: string | null;
  pageUrl: string | null;
  downloadUrl: string | null;
  sha256: string | null;
  canInstall: boolean;
}

export interface Entry {
  at: number;
  id: string;
  bundleId: string;
  name: string;
  from: string;
  to: string | null;
  source: Source | null;
  how: "automatic" | "manual";
  outcome: "updated" | "failed" | "handedOff" | "rolledBack";
  message: string | null;
}

/** The `snapshot` answer. */
export interface Snapshot {
  reports: Report[];
  lastCheck: number | null;
  checking: boolean;
  updating: boolean;
}

/** The wrong-version report sent with `send_report`; every value a string. */
export interface WrongVersion {
  app: string;
  bundleId: string;
  installed: string;
  found: string;
  source: string;
  url: string;
  note: string;
}

/** One application with its report, once the shell has sent one for its path. */
export interface Row {
  app: InstalledApp;
  report?: Report;
}

/** The settings in force until the shell's first `get_settings` answer; the shell's defaults. */
export const default_settings: Settings = {
  checkEveryHours: 6,
  notify: true,
  autoUpdate: true,
  menuBar: true,
  showInDock: true,
  ignored: [],
  beta: [],
  skipped: {},
  snoozed: {},
  pinned: {},
  autoSkipOpen: true,
  autoNoPassword: true,
  askMajor: true,
  quietHours: null,
  backupDays: 30,
  backupMaxGb: 10,
};
