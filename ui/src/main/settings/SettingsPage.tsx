// Every user setting in four groups, the backups, Loam's own update and the per-app choices.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { commands as shell, in_shell } from "../../bridge";
import type { BackupSummary, SelfUpdate, Settings } from "../../bridge/records";
import { latest_only } from "../latest";
import { Select, SettingRow, SubSetting, Switch } from "./controls";
import {
  backup_days,
  backup_sizes,
  check_intervals,
  choices_text,
  days_other,
  hours,
  interval_other,
  MAKER_SITE,
  size_other,
  size_text,
} from "./wording";

type Props = {
  settings: Settings;
  /** The shell's settings have arrived (and are not being read again): until then no control sends. */
  settingsReady: boolean;
  /** Counts the window's readings of its backups: the summary is fetched again at each. */
  backupsRead: number;
  version?: string;
  selfUpdate?: SelfUpdate;
  checkingSelf: boolean;
  onChange: (settings: Settings) => void;
  onCheckSelf: () => void;
  onInstallSelf: () => void;
  onLink: (url: string) => void;
};

const QUIET_START = { from: 22, to: 7 };
const hour_other = (n: number) => String(n);

/**
 * The backup summary, fetched when the page shows, after each delete and whenever the window
 * reads its backups again (after a check, an update, a roll-back or a deletion in any window);
 * the latest ask wins.
 */
function useSummary(backups_read: number) {
  const [summary, setSummary] = useState<BackupSummary>();
  const latest = useRef(latest_only()).current;
  const reload = useCallback(() => {
    if (!in_shell()) return;
    const mine = latest();
    shell.backup_summary().then(
      (s) => mine() && setSummary(s),
      () => {},
    );
  }, [latest]);
  useEffect(reload, [reload, backups_read]);
  return { summary, reload };
}

function Group({ name, children }: { name: string; children: ReactNode }) {
  return (
    <section className="settings-group" aria-label={name}>
      <h2>{name}</h2>
      {children}
    </section>
  );
}

export function SettingsPage(props: Props) {
  const { settings: s, onChange } = props;
  const locked = !props.settingsReady;
  const { summary, reload } = useSummary(props.backupsRead);
  const [armed, setArmed] = useState(false);
  const set = <K extends keyof Settings>(key: K, value: Settings[K]) => onChange({ ...s, [key]: value });

  const remove = (scope: "deleted" | "all") => {
    setArmed(false);
    shell.delete_backups(scope).then(reload, reload);
  };

  const quiet = s.quietHours;
  const choices = choices_text(s);
  const self = props.selfUpdate;

  return (
    <div className="settings">
      <Group name="Checking">
        <SettingRow title="Check automatically" detail="Loam checks in the background, even with the window closed.">
          <Select
            disabled={locked}
            label="Check automatically"
            value={s.checkEveryHours}
            choices={check_intervals}
            other={interval_other}
            onChange={(v) => set("checkEveryHours", v)}
          />
        </SettingRow>
        <SettingRow title="Notify me" detail="Once per new version. Ignored apps stay quiet.">
          <Switch label="Notify me" on={s.notify} disabled={locked} onChange={(v) => set("notify", v)} />
        </SettingRow>
        <SettingRow
          title="Install updates automatically"
          detail="After a scheduled check, install what Loam can install itself, with a backup first. App Store updates and apps that need their own updater are never automatic."
        >
          <Switch
            label="Install updates automatically"
            on={s.autoUpdate}
            disabled={locked || s.checkEveryHours === 0}
            onChange={(v) => set("autoUpdate", v)}
          />
        </SettingRow>
        {s.autoUpdate && s.checkEveryHours > 0 && (
          <div className="setting-subs">
            <SubSetting
              disabled={locked}
              title="Skip apps that are open"
              detail="They update the next time you quit them, or with Update All."
              checked={s.autoSkipOpen}
              onChange={(v) => set("autoSkipOpen", v)}
            />
            <SubSetting
              disabled={locked}
              title="Never ask for my password in the background"
              detail="Updates that need an administrator password wait for you."
              checked={s.autoNoPassword}
              onChange={(v) => set("autoNoPassword", v)}
            />
            <SubSetting
              disabled={locked}
              title="Ask first for major versions"
              detail="A jump like 5.x → 6.0 can need a new licence. These wait in Needs you, also for Update All."
              checked={s.askMajor}
              onChange={(v) => set("askMajor", v)}
            />
            <div className="setting sub">
              <input
                type="checkbox"
                aria-label="Only install during set hours"
                checked={quiet !== null}
                disabled={locked}
                onChange={(e) => set("quietHours", e.target.checked ? QUIET_START : null)}
              />
              <span className="setting-text">
                <span className="setting-title">Only install between</span>
                <span className="setting-detail">Automatic installs wait for these hours.</span>
              </span>
              {quiet && (
                <span className="hours">
                  {/* The same hour at both ends would be read as no limit at all. */}
                  <Select
                    disabled={locked}
                    label="From"
                    value={quiet.from}
                    choices={hours}
                    other={hour_other}
                    barred={[quiet.to]}
                    onChange={(v) => v !== quiet.to && set("quietHours", { ...quiet, from: v })}
                  />
                  <span className="faint">and</span>
                  <Select
                    disabled={locked}
                    label="To"
                    value={quiet.to}
                    choices={hours}
                    other={hour_other}
                    barred={[quiet.from]}
                    onChange={(v) => v !== quiet.from && set("quietHours", { ...quiet, to: v })}
                  />
                </span>
              )}
            </div>
          </div>
        )}
      </Group>

      <Group name="Backups">
        <SettingRow
          title={
            summary
              ? `${size_text(summary.totalBytes)} in ${summary.count} backup${summary.count === 1 ? "" : "s"}`
              : "Backups"
          }
          detail="Loam backs up each app before replacing it, so you can roll back."
        >
          <button type="button" className="btn" onClick={() => void shell.reveal_backups().catch(() => {})}>
            Show in Finder
          </button>
        </SettingRow>
        <SettingRow title="Keep backups for" detail="Older backups are removed after each check.">
          <Select
            disabled={locked}
            label="Keep backups for"
            value={s.backupDays}
            choices={backup_days}
            other={days_other}
            onChange={(v) => set("backupDays", v)}
          />
        </SettingRow>
        <SettingRow title="Never use more than" detail="The oldest backups go first.">
          <Select
            disabled={locked}
            label="Never use more than"
            value={s.backupMaxGb}
            choices={backup_sizes}
            other={size_other}
            onChange={(v) => set("backupMaxGb", v)}
          />
        </SettingRow>
        {summary && summary.count > 0 && (
          <SettingRow
            title="Remove backups"
            detail={
              summary.deletedAppsBytes > 0
                ? `${size_text(summary.deletedAppsBytes)} belongs to apps you've deleted.`
                : "Rolling back won't be possible for removed backups."
            }
          >
            <span className="hours">
              {summary.deletedAppsBytes > 0 && (
                <button type="button" className="btn" onClick={() => remove("deleted")}>
                  Of deleted apps
                </button>
              )}
              {armed ? (
                <button type="button" className="btn danger" onClick={() => remove("all")}>
                  {`Delete all ${summary.count}?`}
                </button>
              ) : (
                <button type="button" className="btn" onClick={() => setArmed(true)}>
                  Delete all…
                </button>
              )}
            </span>
          </SettingRow>
        )}
      </Group>

      <Group name="Where Loam lives">
        <SettingRow
          title="Menu bar"
          detail="Shows the number of updates. Closing the window keeps Loam running there."
        >
          <Switch label="Menu bar" on={s.menuBar} disabled={locked} onChange={(v) => set("menuBar", v)} />
        </SettingRow>
        <SettingRow title="Dock" detail="Hide the Dock icon to run from the menu bar only.">
          <Switch
            label="Dock"
            on={s.showInDock}
            disabled={locked || !s.menuBar}
            onChange={(v) => set("showInDock", v)}
          />
        </SettingRow>
      </Group>

      <Group name="About">
        <SettingRow
          title={props.version ? `Loam ${props.version}` : "Loam"}
          detail={
            self
              ? `Loam ${self.version} is available.` +
                (self.canInstall ? "" : ` Download it from ${MAKER_SITE}.`)
              : `No accounts, nothing that identifies you. Loam talks to the update sources it checks, and to ${MAKER_SITE} to count installs and updates (only its version).`
          }
        >
          {self ? (
            self.canInstall ? (
              <button type="button" className="btn go" onClick={props.onInstallSelf}>
                Install and relaunch
              </button>
            ) : (
              <button
                type="button"
                className="btn"
                disabled={!self.pageUrl}
                onClick={() => self.pageUrl && props.onLink(self.pageUrl)}
              >
                {`Download ${self.version}`}
              </button>
            )
          ) : (
            <button type="button" className="btn" disabled={props.checkingSelf} onClick={props.onCheckSelf}>
              {props.checkingSelf ? "Checking…" : "Check for Loam updates"}
            </button>
          )}
        </SettingRow>
        {choices && (
          <SettingRow title="Per-app choices" detail={choices}>
            <button
              type="button"
              className="btn"
              disabled={locked}
              onClick={() => onChange({ ...s, ignored: [], beta: [], skipped: {}, snoozed: {}, pinned: {} })}
            >
              Reset
            </button>
          </SettingRow>
        )}
      </Group>
    </div>
  );
}
