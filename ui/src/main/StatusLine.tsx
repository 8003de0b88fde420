// The status line under the lists: how many apps, and when Loam checked and checks next.
import { status_parts } from "./status_line_text";

type Props = {
  apps_count: number | undefined;
  ignored_count: number;
  updates_count: number;
  reports_count: number;
  checking: boolean;
  last_checked: number | undefined;
  now: number;
  check_every_hours: number;
  auto_update: boolean;
  in_shell: boolean;
};

export function StatusLine(p: Props) {
  const { status, next, auto } = status_parts(p);
  return (
    <footer className="statusbar">
      <span>
        {`${p.apps_count ?? 0} apps`}
        {p.ignored_count > 0 && ` · ${p.ignored_count} ignored`}
        {p.updates_count > 0 && (
          <>
            {" · "}
            <span className="accent">{`${p.updates_count} with updates`}</span>
          </>
        )}
      </span>
      <span className="spacer" />
      <span>{status}</span>
      {next && <span className="faint">{next}</span>}
      {auto && <span className="faint">Auto-install on</span>}
    </footer>
  );
}
