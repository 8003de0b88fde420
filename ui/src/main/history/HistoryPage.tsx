// What happened to the user's applications, newest first and grouped by day.
import type { Backup, Entry, Phase, Row } from "../../bridge/records";
import { AppIcon, DoneIcon, ExternalIcon, RollBackIcon, WarningIcon } from "../../components";
import { newest_backup, offers_roll_back } from "../derive";
import { day_label, entry_text, time_label } from "./wording";

type Props = {
  entries: Entry[];
  rows: Row[];
  backups: Backup[];
  /** The last phase of each application's update in this session, by report id. */
  phases: Record<string, Phase>;
  /** The page's clock, in milliseconds: it decides "Today" and "Yesterday". */
  now: number;
  onRetry: (row: Row) => void;
  onRollBack: (row: Row) => void;
};

function OutcomeIcon({ outcome }: { outcome: Entry["outcome"] }) {
  switch (outcome) {
    case "updated":
      return <DoneIcon className="i s-done" />;
    case "failed":
      return <WarningIcon className="i s-failed" />;
    case "rolledBack":
      return <RollBackIcon className="i s-handoff" />;
    case "handedOff":
      return <ExternalIcon className="i s-handoff" />;
  }
}

/** Which button an entry ends with: Retry, Roll back or none. */
export function entry_action(
  entry: Entry,
  entries: Entry[],
  row: Row | undefined,
  backups: Backup[],
  phase?: Phase,
): "retry" | "rollback" | null {
  if (!row) return null;
  const latest = entries.find((e) => e.bundleId === entry.bundleId)?.at === entry.at;
  if (!latest) return null;
  const report = row.report;
  if (entry.outcome === "failed" && report?.status === "updateAvailable" && !report.hold) return "retry";
  // An update finished in this session leaves the report's version until the next check.
  const installed = phase?.phase === "done" ? phase.version : row.app.version;
  if (entry.outcome === "updated" && installed === entry.to && offers_roll_back(newest_backup(backups, entry.bundleId), installed))
    return "rollback";
  return null;
}

export function HistoryPage({ entries, rows, backups, phases, now, onRetry, onRollBack }: Props) {
  if (entries.length === 0)
    return (
      <div className="empty">
        <span>No updates yet</span>
        <span className="faint">Updates, failures and rollbacks from the last 30 days show here.</span>
      </div>
    );

  const groups = new Map<string, Entry[]>();
  for (const e of entries) {
    const label = day_label(e.at, now);
    const group = groups.get(label);
    if (group) group.push(e);
    else groups.set(label, [e]);
  }

  return (
    <div className="list-wrap history">
      {[...groups].map(([label, group]) => (
        <section key={label} className="group" aria-label={label}>
          <div className="group-head">
            <span>{label}</span>
            <span className="group-count">{group.length}</span>
          </div>
          <ul className="list">
            {group.map((e, i) => {
              const row = rows.find((r) => r.app.bundleId === e.bundleId);
              const action = entry_action(e, entries, row, backups, row && phases[row.app.path]);
              return (
                <li key={`${e.id}-${e.at}-${i}`} className="row history-row">
                  <OutcomeIcon outcome={e.outcome} />
                  {row ? <AppIcon app={row.app} /> : <span className="icon monogram" aria-hidden="true" />}
                  <span className="row-name">{e.name}</span>
                  <span className={e.outcome === "failed" ? "history-what danger" : "history-what"}>
                    {entry_text(e)}
                  </span>
                  <span className="row-fill" />
                  <span className="faint history-time">{time_label(e.at)}</span>
                  {action === "retry" && row ? (
                    <button type="button" className="btn go small" onClick={() => onRetry(row)}>
                      Retry
                    </button>
                  ) : action === "rollback" && row ? (
                    <button type="button" className="btn small" onClick={() => onRollBack(row)}>
                      Roll back
                    </button>
                  ) : (
                    <span className="history-spacer" />
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}
