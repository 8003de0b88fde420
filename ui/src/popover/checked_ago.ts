// The popover's first status line: how long ago the last check was.

function round_half_up(x: number): number {
  return Math.floor(x + 0.5);
}

/** `last` in Unix seconds (null or 0: never), `now_ms` the wall clock in milliseconds. */
export function checked_ago(last: number | null | undefined, now_ms: number, locale?: string): string {
  if (!last) return "Not checked yet";
  const minutes = round_half_up((now_ms / 1000 - last) / 60);
  if (minutes < 1) return "Checked just now";
  if (minutes < 60) return `Checked ${minutes}m ago`;
  const hours = round_half_up(minutes / 60);
  if (hours < 24) return `Checked ${hours}h ago`;
  return `Checked ${new Date(last * 1000).toLocaleDateString(locale)}`;
}
