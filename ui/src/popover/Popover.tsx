// The menu-bar popover: the updates that wait, a button each, "Update all", a check button, the
// way into the main window and a status line. It keeps no copy of a check's progress: it asks
// the shell for a snapshot whenever something may have changed and draws the answer.
import { type ReactNode, useEffect, useMemo, useRef, useState } from "react";
import type { Phase, Phases, Report, Row, Settings, Snapshot, UpdateEvent } from "../bridge/records";
import { commands } from "../bridge/commands";
import { use_listeners } from "../bridge/use_listeners";
import { AppIcon, DoneIcon, RefreshIcon, SettingsIcon, Wordmark } from "../components";
import { is_busy, mass_failure, needs_you } from "../rules";
import { phase_text } from "../main/wording";
import { checked_ago } from "./checked_ago";
import { type Coalesced, coalesced } from "./reload";

const drop = () => {};

function rows_of(reports: readonly Report[]): Row[] {
  return reports.map((report) => ({ app: report.app, report }));
}

export function PopoverView() {
  const [snapshot, set_snapshot] = useState<Snapshot | null>(null);
  const [ignored, set_ignored] = useState<string[]>([]);
  const [ask_major, set_ask_major] = useState(true);
  const [phases, set_phases] = useState<Phases>({});

  const loaders = useRef<{ snapshot: Coalesced; settings: Coalesced } | null>(null);
  if (!loaders.current) {
    loaders.current = {
      snapshot: coalesced(commands.snapshot, set_snapshot),
      settings: coalesced(commands.get_settings, (s: Settings) => {
        set_ignored(s.ignored);
        set_ask_major(s.askMajor);
      }),
    };
  }
  const reload = () => {
    loaders.current!.snapshot.request();
    loaders.current!.settings.request();
  };

  useEffect(() => {
    document.documentElement.classList.add("is-popover");
    reload();
  }, []);

  use_listeners({
    "loam://popover-shown": reload,
    "loam://check-started": () => {
      set_phases({});
      reload();
    },
    "loam://report": reload,
    "loam://check-finished": reload,
    "loam://update-started": reload,
    "loam://update": ({ id, ...phase }: UpdateEvent) => set_phases((p) => ({ ...p, [id]: phase as Phase })),
    "loam://update-finished": reload,
    // Changed in a window, by a choice or a roll-back: what is ignored and what waits for the user.
    "loam://settings-changed": reload,
  });

  const reports = snapshot?.reports ?? [];
  const listed = useMemo(
    () =>
      reports.filter(
        (r) => r.status === "updateAvailable" && r.hold === null && !ignored.includes(r.app.bundleId),
      ),
    [reports, ignored],
  );
  const update_all = listed.filter((r) => {
    const phase = phases[r.id];
    return phase?.phase !== "done" && !is_busy(phase) && !needs_you(r, ask_major);
  });
  const checking = snapshot?.checking ?? false;
  const busy = (snapshot?.updating ?? false) || Object.values(phases).some(is_busy);
  const failure = snapshot && !checking ? mass_failure(rows_of(reports)) : null;

  return (
    <div className="pop">
      <header className="pop-head">
        <Wordmark height={12} className="wordmark pop-title" />
        <span className="spacer" />
        <button
          className="icon-btn"
          title="Check for updates"
          aria-label="Check for updates"
          disabled={checking || busy}
          onClick={() => commands.check_updates().catch(drop)}
        >
          <RefreshIcon className={checking ? "i spin" : "i"} />
        </button>
        <button
          className="icon-btn"
          title="Settings"
          aria-label="Settings"
          onClick={() => commands.show_main("settings").catch(drop)}
        >
          <SettingsIcon />
        </button>
      </header>
      <div className="pop-body">
        {snapshot === null ? null : listed.length === 0 ? (
          <div className="pop-empty">
            <DoneIcon className="i pop-empty-icon" />
            <div>
              {checking
                ? "Checking for updates…"
                : failure
                  ? `Couldn't check ${failure.failed} of ${failure.checked} apps. You may be offline.`
                  : "Every app is up to date"}
            </div>
          </div>
        ) : (
          <ul className="pop-list">
            {listed.map((report) => (
              <PopoverRow
                key={report.id}
                report={report}
                phase={phases[report.id]}
                busy={busy}
                ask_major={ask_major}
              />
            ))}
          </ul>
        )}
      </div>
      <footer className="pop-foot">
        <div className="pop-status">
          <span>{checking ? "Checking…" : checked_ago(snapshot?.lastCheck, Date.now())}</span>
          <span className="faint">
            {reports.length} apps · {listed.length} with updates
          </span>
        </div>
        <button className="btn" onClick={() => commands.show_main(null).catch(drop)}>
          Open Loam
        </button>
        {update_all.length > 0 && (
          <button
            className="btn go"
            disabled={busy}
            onClick={() => commands.update_apps(update_all.map((r) => r.id)).catch(drop)}
          >
            Update all {update_all.length}
          </button>
        )}
      </footer>
    </div>
  );
}

function PopoverRow({
  report,
  phase,
  busy,
  ask_major,
}: {
  report: Report;
  phase: Phase | undefined;
  busy: boolean;
  ask_major: boolean;
}) {
  let action: ReactNode = null;
  if (needs_you(report, ask_major)) {
    action = (
      <button className="btn small" onClick={() => commands.show_main("updates").catch(drop)}>
        Review
      </button>
    );
  } else if (!phase || phase.phase === "failed") {
    action = (
      <button
        className="btn small"
        disabled={busy}
        onClick={() => commands.update_apps([report.id]).catch(drop)}
      >
        {report.install.kind === "appStore" ? "App Store" : "Update"}
      </button>
    );
  }
  return (
    <li className="pop-row">
      <AppIcon app={report.app} />
      <div className="pop-name">
        <span className="name">{report.app.name}</span>
        {phase ? (
          <span className={`pop-sub p-${phase.phase}`}>{phase_text(phase)}</span>
        ) : (
          <span className="pop-sub">
            {report.app.version} → <span className="to">{report.best?.version ?? ""}</span>
          </span>
        )}
      </div>
      {action}
    </li>
  );
}
