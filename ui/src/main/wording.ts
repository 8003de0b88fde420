// Words for a row's phase, hold, notice and install route, and the toasts of a choice.
import type { Hold, Install, Notice, Phase, Row, Settings } from "../bridge/records";
import { status_reason } from "../components";
import { needs_you } from "../rules";

const MIB = 1_048_576;
const DAY_MS = 86_400_000;

/** How long "Remind me" snoozes an update. */
export const SNOOZE_DAYS = 30;

/** Whole days left of a snooze that ends at `until` (Unix seconds), at least 1: the row and the toast count alike. */
function snooze_days(until: number, now_ms: number): number {
  return Math.max(1, Math.ceil((until * 1000 - now_ms) / DAY_MS));
}

const in_days = (days: number) => `${days} day${days === 1 ? "" : "s"}`;

export function phase_text(phase: Phase): string {
  switch (phase.phase) {
    case "queued":
      return "Queued";
    case "downloading": {
      const received = phase.received ?? 0;
      if (phase.total) return `Downloading ${Math.floor((received / phase.total) * 100)}%`;
      if (received > 0) {
        const mb = received / MIB;
        return `Downloading ${mb.toFixed(received < 10 * MIB ? 1 : 0)} MB`;
      }
      return "Downloading";
    }
    case "verifying":
      return "Verifying signature";
    case "installing":
      return "Installing";
    case "done":
      return `Updated to ${phase.version}`;
    default:
      // waiting, handoff and failed carry the shell's own words
      return phase.message ?? "";
  }
}

export function hold_text(hold: Hold, now_ms: number): string {
  switch (hold.kind) {
    case "skipped":
      return `${hold.version} skipped`;
    case "snoozed":
      return `Reminding you in ${in_days(snooze_days(hold.until, now_ms))}`;
    case "pinned":
      return `Staying on ${hold.major}.x`;
  }
}

export function notice_text(notice: Notice): string {
  switch (notice.kind) {
    case "needsMacOs":
      return `Needs macOS ${notice.version}`;
    case "vendor":
      return `Updates through ${notice.name}`;
    case "setapp":
      return "Managed by Setapp";
  }
}

export function install_text(install: Install): string {
  switch (install.kind) {
    case "homebrew":
      return `Homebrew (${install.cask})`;
    case "download":
      return "Download and replace";
    case "appStore":
      return "App Store";
    case "openApp":
      return "The app's own updater";
    case "website":
      return "Developer's website";
    case "vendor":
      return install.name;
    case "none":
      return "—";
  }
}

/** The details panel's Status line. */
export function status_text(row: Row, phase: Phase | undefined): string {
  if (phase) return phase_text(phase);
  if (row.report?.status === "updateAvailable") return "Update available";
  if (row.report?.status === "upToDate") return "Up to date";
  return status_reason(row);
}

/** The first run of digits in a version text, or none. */
export function installed_major(version: string): string | undefined {
  return /\d+/.exec(version)?.[0];
}

export type Badge = { text: string; tone: "" | "info" | "warn" };

export function row_badge(
  row: Row,
  host: string | undefined,
  ask_major: boolean,
  now_ms: number,
): Badge | undefined {
  const report = row.report;
  if (report?.hold) return { text: hold_text(report.hold, now_ms), tone: "" };
  if (report?.notice && report.notice.kind !== "setapp")
    return { text: notice_text(report.notice), tone: report.notice.kind === "vendor" ? "info" : "" };
  if (report && ask_major && report.major && needs_you(report, ask_major))
    return { text: "Major version · may need a new licence", tone: "warn" };
  if (host === "arm64" && row.app.archs.length === 1 && row.app.archs[0] === "x86_64")
    return { text: "Intel only · runs through Rosetta", tone: "" };
  return undefined;
}

export type Choice = "skip" | "snooze" | "pin" | "clear";

/** The toast of a choice the shell took; `settings` is its answer and `now_ms` the page's clock. */
export function choice_toast(row: Row, choice: Choice, settings: Settings, now_ms: number): string {
  const name = row.app.name;
  switch (choice) {
    case "skip": {
      const version = row.report?.best?.version;
      return version ? `Skipping ${name} ${version}` : `Skipping ${name}`;
    }
    case "snooze": {
      const until = settings.snoozed[row.app.bundleId];
      return `Loam will remind you about ${name} in ${in_days(until === undefined ? SNOOZE_DAYS : snooze_days(until, now_ms))}`;
    }
    case "pin":
      return `${name} stays on version ${installed_major(row.app.version) ?? ""}.x`;
    case "clear":
      return `${name}'s update is back`;
  }
}
