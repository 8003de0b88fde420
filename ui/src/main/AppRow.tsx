// One application in a list: status, icon, name, source, badge, and its phase or versions.
import { memo, useCallback } from "react";
import type { Phase, Row } from "../bridge/records";
import { AppIcon, StatusIcon, status_reason } from "../components";
import { source_name } from "../rules";
import { phase_text, row_badge } from "./wording";

type Props = {
  row: Row;
  phase?: Phase;
  selected: boolean;
  open: boolean;
  onSelect: (path: string) => void;
  onOpen: (path: string) => void;
  host?: string;
  askMajor?: boolean;
  now: number;
  /** Hands the row's element to the list (and null when the row goes), to scroll it into view. */
  onElement?: (path: string, el: HTMLLIElement | null) => void;
};

function VersionPill({ version }: { version: string }) {
  return (
    <span className="vpill">
      <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
        <rect x="1.5" y="1.5" width="11" height="11" rx="3" fill="none" stroke="currentColor" strokeWidth="1.3" />
        <path d="M7 4.2L9.8 9H4.2z" fill="currentColor" />
      </svg>
      <span className="to">{version}</span>
    </span>
  );
}

function Trailing({ row, phase }: { row: Row; phase?: Phase }) {
  const report = row.report;
  if (phase) return <span className={`phase p-${phase.phase}`}>{phase_text(phase)}</span>;
  if (report?.status === "updateAvailable" && report.best)
    return (
      <span className="versions">
        <span className="from">{row.app.version}</span>
        <span className="arrow">→</span>
        <VersionPill version={report.best.version} />
      </span>
    );
  if (!report || report.status === "upToDate") return <span className="from">{row.app.version}</span>;
  return <span className="faint">{status_reason(row)}</span>;
}

export const AppRow = memo(function AppRow({
  row,
  phase,
  selected,
  open,
  onSelect,
  onOpen,
  host,
  askMajor = true,
  now,
  onElement,
}: Props) {
  const path = row.app.path;
  const report = row.report;
  const badge = row_badge(row, host, askMajor, now);
  const ref = useCallback((el: HTMLLIElement | null) => onElement?.(path, el), [onElement, path]);
  const classes = ["row", selected && "selected", open && "open", report?.hold && "held-row"]
    .filter(Boolean)
    .join(" ");
  return (
    <li
      ref={ref}
      role="option"
      aria-selected={selected}
      className={classes}
      onMouseDown={() => onSelect(path)}
      onClick={() => onOpen(path)}
      onDoubleClick={() => onOpen(path)}
    >
      <StatusIcon status={report?.status} phase={phase} />
      <AppIcon app={row.app} />
      <span className="row-name">{row.app.name}</span>
      {report?.best && (
        <span className={`row-source src src-${report.best.source}`}>{source_name(report.best.source)}</span>
      )}
      {badge && <span className={badge.tone ? `badge ${badge.tone}` : "badge"}>{badge.text}</span>}
      <span className="row-fill" />
      <Trailing row={row} phase={phase} />
    </li>
  );
});
