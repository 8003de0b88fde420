// The main window's actions and its link to the shell: event listeners, start-up, timers.
import { commands as shell, error_text, type Choice } from "../bridge";
import type { InstalledApp, Report, Row, SelfUpdate, Settings, UpdateEvent } from "../bridge/records";
import {
  merge_legacy_prefs,
  read_legacy_prefs,
  remove_legacy_prefs,
  report_payload,
  report_text,
  type SourceFilter,
} from "../rules";
import { derive } from "./derive";
import { latest_only } from "./latest";
import type { Store, Tone, View } from "./state";
import { run_summary } from "./summary";
import { choice_toast, SNOOZE_DAYS } from "./wording";

export type ControllerOptions = {
  in_shell: boolean;
  write_clipboard?: (text: string) => Promise<void>;
};

const TOAST_MS = 5_000;
const CLOCK_MS = 30_000;
const SETTINGS_RETRY_MS = 1_000;
const SETTINGS_RETRY_MAX_MS = 30_000;
/** How the shell begins to tell a change of the settings that settings.json could not take. */
const SETTINGS_NOT_SAVED = "Loam couldn't save settings.json:";
/** A refusal of a settings change that the shell already told every window of. */
const ALREADY_TOLD = Symbol("already told");

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

function with_member(list: string[], value: string, member: boolean): string[] {
  const without = list.filter((x) => x !== value);
  return member ? [...without, value] : without;
}

export type MainActions = ReturnType<typeof create_controller>["actions"];

export function create_controller(store: Store, options: ControllerOptions) {
  const { dispatch } = store;
  const write_clipboard =
    options.write_clipboard ?? ((text: string) => navigator.clipboard.writeText(text));
  let started = false;
  let settings_seq = 0;
  // How many times the shell told this window that settings.json could not be saved.
  let settings_not_saved = 0;
  const backups_latest = latest_only();
  const history_latest = latest_only();

  function show_toast(text: string, tone: Tone = "info") {
    const id = Date.now() + Math.random();
    dispatch({ type: "toast-add", toast: { id, text, tone } });
    setTimeout(() => dispatch({ type: "toast-remove", id }), TOAST_MS);
  }
  const error_toast = (e: unknown) => {
    if (e !== ALREADY_TOLD) show_toast(error_text(e), "error");
  };

  // Settings: every answer and change carries a number; an answer older than the latest is dropped,
  // and so is one that the shell's telling of its settings overtook. Resolves with the shell's answer.
  function settings_request(send: () => Promise<Settings>, seq = ++settings_seq): Promise<Settings> {
    const told = store.get().settings_told;
    const not_saved_before = settings_not_saved;
    return send().then(
      (settings) => {
        dispatch({ type: "settings-answer", seq, settings, told });
        return settings;
      },
      (e) => {
        dispatch({ type: "settings-rejected", seq });
        // The shell told every window before it answered: said once here.
        if (settings_not_saved !== not_saved_before && error_text(e).startsWith(SETTINGS_NOT_SAVED)) throw ALREADY_TOLD;
        throw e;
      },
    );
  }

  /**
   * Sends a change of the settings shown, with the settings it was made of, so the shell changes
   * only what it changed, over what it stores; nothing before the shell's settings came.
   */
  function change(apply: (s: Settings) => Settings): Promise<Settings | undefined> {
    if (!store.get().settings_ready) return Promise.resolve(undefined);
    const seq = ++settings_seq;
    const seen = store.get().settings;
    dispatch({ type: "settings-sent", change: { seq, apply } });
    const body = store.get().settings;
    return settings_request(() => shell.set_settings(body, seen), seq);
  }

  function reload_backups() {
    if (!options.in_shell) return;
    const latest = backups_latest();
    shell.list_backups().then(
      (backups) => latest() && dispatch({ type: "backups", backups }),
      () => {},
    );
  }

  function reload_history() {
    if (!options.in_shell) return;
    const latest = history_latest();
    shell.list_history().then(
      (history) => latest() && dispatch({ type: "history", history }),
      () => {},
    );
  }

  function start_check(): Promise<void> {
    const s = store.get();
    if (s.checking || s.updating) return Promise.resolve();
    return shell.check_updates().then(
      () => {},
      (e) => {
        if (!error_text(e).includes("already running")) error_toast(e);
      },
    );
  }

  function update_rows(rows: Row[]) {
    if (store.get().updating || rows.length === 0) return;
    shell.update_apps(rows.map((r) => r.app.path)).catch(error_toast);
  }

  function row_at(path: string): Row | undefined {
    return derive(store.get()).rows.find((r) => r.app.path === path);
  }

  const actions = {
    show_toast,
    start_check: () => void start_check(),
    update_rows,
    update_all: () => update_rows(derive(store.get()).update_all),
    update: (row: Row) => update_rows([row]),
    go_to_view: (view: View) => dispatch({ type: "go-to-view", view }),
    set_filter: (value: SourceFilter) => dispatch({ type: "source-filter", value }),
    select: (path: string | undefined) => dispatch({ type: "select-row", path }),
    open: (path: string) => dispatch({ type: "open-row", path }),
    set_details: (open: boolean) => dispatch({ type: "details", open }),
    set_palette: (open: boolean) => dispatch({ type: "palette", open }),
    /** Shows an application wherever it is listed, with every source, and opens its details. */
    show_app: (path: string) => dispatch({ type: "select", path }),

    /** Takes the keys the caller changed and sends them over the shell's latest settings. */
    change_settings(next: Settings) {
      const cur = store.get().settings;
      const keys = (Object.keys(next) as (keyof Settings)[]).filter((k) => !same(cur[k], next[k]));
      if (keys.length === 0) return;
      const patch = Object.fromEntries(keys.map((k) => [k, next[k]])) as Partial<Settings>;
      change((s) => ({ ...s, ...patch })).catch(error_toast);
    },
    ignore(row: Row) {
      const id = row.app.bundleId;
      const member = !store.get().settings.ignored.includes(id);
      change((s) => ({ ...s, ignored: with_member(s.ignored, id, member) })).catch(error_toast);
    },
    /** "Never update": adds to the ignored list and never takes an application out of it. */
    never_update(row: Row) {
      const id = row.app.bundleId;
      if (store.get().settings.ignored.includes(id)) return;
      change((s) => ({ ...s, ignored: with_member(s.ignored, id, true) })).catch(error_toast);
    },
    beta(row: Row) {
      const id = row.app.bundleId;
      const member = !store.get().settings.beta.includes(id);
      change((s) => ({ ...s, beta: with_member(s.beta, id, member) })).catch(error_toast);
    },
    choice(row: Row, choice: Choice) {
      if (!store.get().settings_ready) return;
      const version =
        choice === "pin" ? row.app.version : (row.report?.best?.version ?? null);
      settings_request(() =>
        shell.set_choice(row.app.bundleId, choice, version, SNOOZE_DAYS),
      ).then((answer) => {
        // The row's hold and the toast count the days from the same moment.
        const now = Date.now();
        dispatch({ type: "tick", now });
        show_toast(choice_toast(row, choice, answer, now), "ok");
      }, error_toast);
    },
    reveal: (row: Row) => void shell.reveal_app(row.app.path).catch(error_toast),
    reveal_path: (path: string) => void shell.reveal_app(path).catch(error_toast),
    open_link: (url: string) => void shell.open_url(url).catch(error_toast),
    roll_back(row: Row) {
      const told_before = settings_not_saved;
      shell.roll_back(row.app.path).then((version) => {
        dispatch({ type: "rolled-back", path: row.app.path });
        // The shell tells a skip it could not save before it answers.
        if (settings_not_saved === told_before) {
          show_toast(`${row.app.name} is back on ${version}. Loam will skip the version you left.`, "ok");
        } else {
          show_toast(
            `${row.app.name} is back on ${version}, but Loam couldn't save the skip of the version you left.`,
            "error",
          );
        }
        reload_backups();
      }, (e) => {
        error_toast(e);
        // Refused, its backup may be gone: the offers follow the folder.
        reload_backups();
      });
    },
    report(row: Row) {
      shell.send_report(report_payload(row)).then(
        () => show_toast(`Thanks! Your report on ${row.app.name} was sent to the Loam team.`, "ok"),
        () =>
          write_clipboard(report_text(row, store.get().appVersion ?? null)).then(
            () =>
              show_toast(
                "Couldn't send the report, so it's copied instead. Paste it in a message to the Loam team.",
                "error",
              ),
            () =>
              show_toast("Couldn't send the report. Check your connection and try again.", "error"),
          ),
      );
    },
    check_self() {
      dispatch({ type: "checking-self", on: true });
      shell
        .check_self_update()
        .then((value) => {
          dispatch({ type: "self-update", value });
          if (value === null) show_toast("Loam is up to date", "ok");
        }, error_toast)
        .finally(() => dispatch({ type: "checking-self", on: false }));
    },
    install_self() {
      show_toast("Downloading Loam…", "info");
      shell.install_self_update().catch(error_toast);
    },
    reload_backups,
    reload_history,
    row_at,
  };

  function load_settings(attempt: number, first: boolean) {
    settings_request(() => shell.get_settings()).then(
      () => {
        const prefs = read_legacy_prefs();
        const merged = merge_legacy_prefs(store.get().shell_settings, prefs);
        const done = first ? start_check_at_startup : () => {};
        if (!merged) {
          remove_legacy_prefs();
          done();
          return;
        }
        change((s) => merge_legacy_prefs(s, prefs) ?? s).then(
          () => remove_legacy_prefs(),
          () => {},
        ).finally(done);
      },
      (e) => {
        // Keep asking: edits wait for the shell's settings so they never overwrite its lists.
        // A second failure in a row is said once, so the disabled controls are explained.
        if (attempt === 1) error_toast(e);
        const delay = Math.min(SETTINGS_RETRY_MS * 2 ** attempt, SETTINGS_RETRY_MAX_MS);
        setTimeout(() => load_settings(attempt + 1, false), delay);
        if (first) {
          start_check_at_startup();
        }
      },
    );
  }

  function start_check_at_startup() {
    const epoch = store.get().check_epoch;
    const s = store.get();
    if (s.checking || s.updating) return;
    shell.check_updates().then(
      () => {},
      (e) => {
        if (!error_text(e).includes("already running")) return error_toast(e);
        // A check that was already running sent its list before this window listened.
        shell.snapshot().then(
          (snapshot) => dispatch({ type: "snapshot", snapshot, epoch }),
          () => {},
        );
      },
    );
  }

  function start_up() {
    reload_backups();
    reload_history();
    shell.host_arch().then((arch) => dispatch({ type: "host-arch", arch }), () => {});
    shell.app_version().then((version) => dispatch({ type: "app-version", version }), () => {});
    shell
      .self_update_status()
      .then((value) => dispatch({ type: "self-update", value }), () => {});
    load_settings(0, true);
  }

  function on_update_finished() {
    const run = store.get().run;
    dispatch({ type: "update-finished" });
    reload_backups();
    if (run) {
      const summary = run_summary(run.ids, run.finals);
      if (summary) show_toast(summary.text, summary.tone);
    }
  }

  /** What the window does with each of the shell's events. */
  const handlers = {
    "loam://check-started": (apps: InstalledApp[]) => dispatch({ type: "check-started", apps }),
    "loam://report": (report: Report) => dispatch({ type: "report", report }),
    "loam://check-finished": (at: number) => {
      dispatch({ type: "check-finished", at });
      // The check pruned the backups before it ended.
      reload_backups();
    },
    "loam://update-started": (ids: string[]) => dispatch({ type: "update-started", ids }),
    "loam://update": ({ id, ...phase }: UpdateEvent) => dispatch({ type: "update", id, phase }),
    "loam://update-finished": on_update_finished,
    "loam://self-update": (value: SelfUpdate | null) => dispatch({ type: "self-update", value }),
    "loam://history-changed": () => {
      reload_history();
      reload_backups();
    },
    // Deleted in Settings, here or in another window.
    "loam://backups-changed": reload_backups,
    // Changed here, in another window, by a choice or a roll-back, or read again.
    "loam://settings-changed": (settings: Settings) => dispatch({ type: "settings-changed", settings }),
    "loam://save-failed": (message: string) => {
      if (message.startsWith(SETTINGS_NOT_SAVED)) settings_not_saved += 1;
      // Told again while it still shows (the next write tried again): said once.
      if (!store.get().toasts.some((t) => t.text === message)) show_toast(message, "error");
    },
    "loam://navigate": (view: string) => dispatch({ type: "navigate", view }),
    "loam://select": (path: string) => dispatch({ type: "select", path }),
  };

  /** Runs once, after every listener is in place: the start-up loads and the first check. */
  function start() {
    if (started || !options.in_shell) return;
    started = true;
    start_up();
  }

  /** Ticks the window's clock while it is drawn; returns the undo. */
  function tick(): () => void {
    const clock = setInterval(() => dispatch({ type: "tick", now: Date.now() }), CLOCK_MS);
    return () => clearInterval(clock);
  }

  return { actions, handlers, start, tick };
}
