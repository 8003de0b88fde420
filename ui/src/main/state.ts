// The main window's one state: a reducer fed by the shell's events and the answers the window asked for.
import type {
  Backup,
  Entry,
  InstalledApp,
  Phase,
  Report,
  SelfUpdate,
  Settings,
  Snapshot,
} from "../bridge/records";
import { default_settings } from "../bridge/records";
import { bucket_of, type Bucket, type SourceFilter } from "../rules";

export type ListView = Bucket;
export type View = ListView | "settings" | "history";
export const VIEWS: readonly View[] = ["updates", "current", "other", "ignored", "settings", "history"];

export type Tone = "info" | "ok" | "error";
export type Toast = { id: number; text: string; tone: Tone };

export type FinalPhase = "done" | "handoff" | "failed";

/** A settings change waiting for the shell's answer, applied over the latest answer. */
export type SettingsChange = { seq: number; apply: (s: Settings) => Settings };

export type MainState = {
  /** The page runs inside the shell (outside it nothing answers and no event comes). */
  in_shell: boolean;
  /** What the window shows: the shell's latest answer with the changes still in flight. */
  settings: Settings;
  /** The latest settings the shell answered (defaults until then). */
  shell_settings: Settings;
  /** The shell has answered with its settings at least once; edits wait until then. */
  settings_ready: boolean;
  settings_seq: number;
  settings_changes: SettingsChange[];
  /** How many times the shell told the stored settings (loam://settings-changed). */
  settings_told: number;

  appVersion?: string;
  selfUpdate?: SelfUpdate;
  checkingSelf: boolean;
  apps?: InstalledApp[];
  reports: Record<string, Report>;
  phases: Record<string, Phase>;
  backups: Backup[];
  /** How many times the backups were read: what depends on them follows each reading. */
  backups_read: number;
  checking: boolean;
  updating: boolean;
  lastChecked?: number; // ms
  view: View;
  hostArch?: string;
  history: Entry[];
  sourceFilter: SourceFilter;
  selectedPath?: string;
  detailsOpen: boolean;
  paletteOpen: boolean;
  toasts: Toast[];
  now: number; // ms

  /** The current update run: its ids and the final phase each reached, kept across a check. */
  run?: { ids: string[]; finals: Record<string, FinalPhase> };
  /** Counts check-started and check-finished events, so a late snapshot knows it is stale. */
  check_epoch: number;
  /** The list was seeded from a snapshot: reports of applications not in it yet add them. */
  seeded: boolean;
};

export type Action =
  | { type: "check-started"; apps: InstalledApp[] }
  | { type: "report"; report: Report }
  | { type: "check-finished"; at: number }
  | { type: "update-started"; ids: string[] }
  | { type: "update"; id: string; phase: Phase }
  | { type: "update-finished" }
  | { type: "rolled-back"; path: string }
  | { type: "self-update"; value: SelfUpdate | null }
  | { type: "navigate"; view: string }
  | { type: "select"; path: string }
  | { type: "settings-sent"; change: SettingsChange }
  | { type: "settings-answer"; seq: number; settings: Settings; told: number }
  | { type: "settings-rejected"; seq: number }
  | { type: "settings-changed"; settings: Settings }
  | { type: "backups"; backups: Backup[] }
  | { type: "history"; history: Entry[] }
  | { type: "host-arch"; arch: string }
  | { type: "app-version"; version: string }
  | { type: "checking-self"; on: boolean }
  | { type: "snapshot"; snapshot: Snapshot; epoch: number }
  | { type: "go-to-view"; view: View }
  | { type: "source-filter"; value: SourceFilter }
  | { type: "select-row"; path: string | undefined }
  | { type: "open-row"; path: string }
  | { type: "details"; open: boolean }
  | { type: "palette"; open: boolean }
  | { type: "toast-add"; toast: Toast }
  | { type: "toast-remove"; id: number }
  | { type: "tick"; now: number };

export function initial_state(in_shell: boolean, now: number): MainState {
  return {
    in_shell,
    settings: default_settings,
    shell_settings: default_settings,
    settings_ready: false,
    settings_seq: 0,
    settings_changes: [],
    settings_told: 0,
    checkingSelf: false,
    apps: in_shell ? undefined : [],
    reports: {},
    phases: {},
    backups: [],
    backups_read: 0,
    checking: false,
    updating: false,
    view: "updates",
    history: [],
    sourceFilter: "all",
    detailsOpen: false,
    paletteOpen: false,
    toasts: [],
    now,
    check_epoch: 0,
    seeded: false,
  };
}

const FINAL: readonly string[] = ["done", "handoff", "failed"];

function with_changes(s: MainState, base: Settings, changes: SettingsChange[]): MainState {
  const settings = changes.reduce((acc, c) => c.apply(acc), base);
  return { ...s, shell_settings: base, settings_changes: changes, settings };
}

export function reduce(s: MainState, a: Action): MainState {
  switch (a.type) {
    case "check-started":
      return {
        ...s,
        apps: a.apps,
        reports: {},
        phases: {},
        checking: true,
        seeded: false,
        check_epoch: s.check_epoch + 1,
      };
    case "report": {
      const reports = { ...s.reports, [a.report.id]: a.report };
      const known = s.apps?.some((app) => app.path === a.report.id) ?? false;
      const apps = s.seeded && !known ? [...(s.apps ?? []), a.report.app] : s.apps;
      // An update that the application no longer holds (rolled back, here or in another window)
      // is done no more.
      const done = s.phases[a.report.id];
      if (done?.phase === "done" && done.version !== a.report.app.version) {
        const { [a.report.id]: _undone, ...phases } = s.phases;
        return { ...s, reports, apps, phases };
      }
      return { ...s, reports, apps };
    }
    case "check-finished":
      return { ...s, checking: false, lastChecked: a.at * 1000, check_epoch: s.check_epoch + 1 };
    case "update-started": {
      const phases = { ...s.phases };
      for (const id of a.ids) phases[id] = { phase: "queued" };
      const ids = [...(s.run?.ids ?? [])];
      for (const id of a.ids) if (!ids.includes(id)) ids.push(id);
      return { ...s, updating: true, phases, run: { ids, finals: s.run?.finals ?? {} } };
    }
    case "update": {
      const phases = { ...s.phases, [a.id]: a.phase };
      let run = s.run;
      if (run && FINAL.includes(a.phase.phase)) {
        run = { ...run, finals: { ...run.finals, [a.id]: a.phase.phase as FinalPhase } };
      }
      if (run && !run.ids.includes(a.id)) run = { ...run, ids: [...run.ids, a.id] };
      // A job done shows the version now installed at once, as the shell's report does.
      const report = s.reports[a.id];
      const reports =
        a.phase.phase === "done" && report
          ? { ...s.reports, [a.id]: { ...report, app: { ...report.app, version: a.phase.version, build: null } } }
          : s.reports;
      return { ...s, phases, run, reports };
    }
    case "update-finished":
      return { ...s, updating: false, run: undefined };
    case "rolled-back": {
      // The finished update is undone: the row shows the version the shell's re-check reports.
      if (!(a.path in s.phases)) return s;
      const { [a.path]: _undone, ...phases } = s.phases;
      return { ...s, phases };
    }
    case "self-update":
      return { ...s, selfUpdate: a.value ?? undefined };
    case "navigate":
      return (VIEWS as readonly string[]).includes(a.view) ? { ...s, view: a.view as View } : s;
    case "select": {
      // Open the list that holds the application, with every source shown, so the row is on screen.
      const app = s.apps?.find((x) => x.path === a.path);
      const report = s.reports[a.path];
      const view: View = app ? bucket_of({ app, report }, s.settings.ignored) : "updates";
      return { ...s, view, sourceFilter: "all", selectedPath: a.path, detailsOpen: true };
    }
    case "settings-sent":
      return with_changes(s, s.shell_settings, [...s.settings_changes, a.change]);
    case "settings-answer": {
      if (a.seq < s.settings_seq) return s;
      const rest = s.settings_changes.filter((c) => c.seq > a.seq);
      // The shell tells every change before it answers: settings told since the request went out
      // are at least as new as the answer.
      const base = s.settings_told > a.told ? s.shell_settings : a.settings;
      return { ...with_changes(s, base, rest), settings_ready: true, settings_seq: a.seq };
    }
    case "settings-changed":
      return {
        ...with_changes(s, a.settings, s.settings_changes),
        settings_ready: true,
        settings_told: s.settings_told + 1,
      };
    case "settings-rejected":
      return with_changes(
        s,
        s.shell_settings,
        s.settings_changes.filter((c) => c.seq !== a.seq),
      );
    case "backups":
      return { ...s, backups: a.backups, backups_read: s.backups_read + 1 };
    case "history":
      return { ...s, history: a.history };
    case "host-arch":
      return { ...s, hostArch: a.arch };
    case "app-version":
      return { ...s, appVersion: a.version };
    case "checking-self":
      return { ...s, checkingSelf: a.on };
    case "snapshot": {
      if (s.apps !== undefined) return s;
      const reports: Record<string, Report> = {};
      for (const r of a.snapshot.reports) reports[r.id] = r;
      Object.assign(reports, s.reports);
      const fresh = a.epoch === s.check_epoch;
      return {
        ...s,
        apps: Object.values(reports).map((r) => r.app),
        reports,
        seeded: true,
        checking: fresh ? a.snapshot.checking : s.checking,
        lastChecked:
          s.lastChecked ?? (a.snapshot.lastCheck === null ? undefined : a.snapshot.lastCheck * 1000),
      };
    }
    case "go-to-view":
      return { ...s, view: a.view, selectedPath: undefined, detailsOpen: false };
    case "source-filter":
      return { ...s, sourceFilter: a.value };
    case "select-row":
      return { ...s, selectedPath: a.path };
    case "open-row":
      return { ...s, selectedPath: a.path, detailsOpen: true };
    case "details":
      return { ...s, detailsOpen: a.open };
    case "palette":
      return { ...s, paletteOpen: a.open };
    case "toast-add":
      return { ...s, toasts: [...s.toasts.slice(-2), a.toast] };
    case "toast-remove":
      return { ...s, toasts: s.toasts.filter((t) => t.id !== a.id) };
    case "tick":
      return { ...s, now: a.now };
  }
}

/** A store whose state can be read at once after a dispatch; views subscribe to it. */
export type Store = {
  get: () => MainState;
  dispatch: (a: Action) => void;
  subscribe: (listener: () => void) => () => void;
};

export function create_store(reduce: (s: MainState, a: Action) => MainState, initial: MainState): Store {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    dispatch(a) {
      const next = reduce(state, a);
      if (next === state) return;
      state = next;
      for (const l of listeners) l();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}
