// The glyph at the start of an application row: the phase of its update when one runs or ran,
// else the report's status; a pulsing dot while the report has not arrived.
import type { Phase, Status } from "../bridge/records";
import { progress_fraction } from "../rules/rows";
import { DoneIcon, ExternalIcon, FailedIcon, OtherIcon, UpdateIcon } from "./Glyph";

const RADIUS = 5.5;
export const RING_LENGTH = 2 * Math.PI * RADIUS;

/** A ring filled clockwise from twelve o'clock; a turning 30% arc when progress is unknown. */
export function ProgressRing({ fraction }: { fraction: number | null }) {
  const arc = fraction === null ? RING_LENGTH * 0.3 : Math.max(RING_LENGTH * fraction, 1);
  return (
    <svg className="i s-busy" viewBox="0 0 16 16" width="16" height="16" fill="none" aria-hidden="true">
      <circle className="ring-track" cx="8" cy="8" r={RADIUS} strokeWidth="2" />
      <g transform="rotate(-90 8 8)">
        <circle
          className={fraction === null ? "ring-arc spin" : "ring-arc"}
          cx="8"
          cy="8"
          r={RADIUS}
          strokeWidth="2"
          strokeLinecap="round"
          strokeDasharray={`${arc} ${RING_LENGTH}`}
        />
      </g>
    </svg>
  );
}

export function StatusIcon({ status, phase }: { status?: Status; phase?: Phase }) {
  if (phase) {
    switch (phase.phase) {
      case "done":
        return <DoneIcon className="i s-done" />;
      case "failed":
        return <FailedIcon className="i s-failed" />;
      case "handoff":
        return <ExternalIcon className="i s-handoff" />;
      default:
        return <ProgressRing fraction={progress_fraction(phase)} />;
    }
  }
  switch (status) {
    case "updateAvailable":
      return <UpdateIcon className="i s-update" />;
    case "upToDate":
      return <DoneIcon className="i s-current" />;
    case "failed":
    case "unsupported":
      return <OtherIcon className="i s-other" />;
    default:
      return <span className="i skeleton-dot" />;
  }
}
