// The status line's words: how long ago the last check was, when the next one is due.

const MINUTE_MS = 60_000;

export function ago_text(time_ms: number, now_ms: number): string {
  const minutes = Math.round((now_ms - time_ms) / MINUTE_MS);
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return new Date(time_ms).toLocaleDateString(undefined, { dateStyle: "short" });
}

export function next_check_text(ms_until: number): string {
  if (ms_until <= MINUTE_MS) return "soon";
  const minutes = Math.round(ms_until / MINUTE_MS);
  if (minutes < 60) return `in ${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `in ${hours}h ${minutes % 60}m`;
  return `in ${Math.round(hours / 24)}d`;
}

export type StatusInput = {
  checking: boolean;
  apps_count: number | undefined; // none while the list has not arrived
  reports_count: number;
  last_checked: number | undefined; // ms
  now: number; // ms
  check_every_hours: number;
  auto_update: boolean;
  in_shell: boolean;
};

/** The status, the next check (or none) and whether automatic installs are on. */
export function status_parts(s: StatusInput): { status: string; next?: string; auto: boolean } {
  let status: string;
  if (s.checking) status = `Checking ${s.reports_count} of ${s.apps_count ?? "…"}`;
  else if (s.last_checked !== undefined) status = `Last checked ${ago_text(s.last_checked, s.now)}`;
  else status = s.in_shell ? "Not checked yet" : "Open Loam as an app to check";
  const next =
    !s.checking && s.last_checked !== undefined && s.check_every_hours > 0
      ? `Next check ${next_check_text(s.last_checked + s.check_every_hours * 3_600_000 - s.now)}`
      : undefined;
  return { status, next, auto: s.auto_update && s.check_every_hours > 0 };
}
