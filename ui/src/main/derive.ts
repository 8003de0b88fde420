// What the main window shows, worked out from its state.
import type { Backup, Report, Row } from "../bridge/records";
import {
  buckets,
  mass_failure,
  one_click,
  source_counts,
  source_matches,
  update_all_set,
  update_group_headings,
  update_groups,
  type SourceFilter,
} from "../rules";
import type { ListView, MainState, View } from "./state";

export const VIEW_TITLES: Record<View, string> = {
  updates: "Updates",
  current: "Up to date",
  other: "Unsupported",
  ignored: "Ignored",
  settings: "Settings",
  history: "History",
};

const GROUP_HEADINGS = new Map(update_group_headings);

export type Section = { key: string; heading?: string; rows: Row[] };

export type Derived = {
  list_view: ListView;
  rows: Row[];
  buckets: Record<ListView, Row[]>;
  visible: Row[];
  source_counts: Record<SourceFilter, number>;
  sections: Section[];
  display_order: Row[];
  selected?: Row;
  update_all: Row[];
  install_here: number;
  counts: Record<ListView, number>;
  banner?: { failed: number; checked: number };
};

// One row object per report (or per application while it has none), so unchanged rows keep
// their identity and are not drawn again when another row changes.
const row_of = new WeakMap<object, Row>();

/** A row pairs the application with its report; the report's copy of the application is the newer. */
export function make_rows(apps: MainState["apps"], reports: Record<string, Report>): Row[] {
  return (apps ?? []).map((app) => {
    const report = reports[app.path];
    const key = report ?? app;
    let row = row_of.get(key);
    if (!row) {
      row = report ? { app: report.app, report } : { app };
      row_of.set(key, row);
    }
    return row;
  });
}

export function newest_backup(backups: Backup[], bundle_id: string): Backup | undefined {
  return backups.find((b) => b.bundleId === bundle_id && b.newest);
}

/**
 * Whether restoring the newest backup changes the version installed: a roll-back to it is offered
 * only then. A backup's version is the one its copy holds, read as installed versions are.
 */
export function offers_roll_back(newest: Backup | undefined, installed: string): newest is Backup {
  return newest !== undefined && newest.version !== installed;
}

export function derive(s: MainState): Derived {
  const list_view: ListView =
    s.view === "settings" || s.view === "history" ? "updates" : s.view;
  const rows = make_rows(s.apps, s.reports);
  const b = buckets(rows, s.settings.ignored);
  const in_view = b[list_view];
  const visible = in_view.filter((r) => source_matches(r, s.sourceFilter));
  const sections: Section[] =
    list_view === "updates"
      ? update_groups(visible, s.phases, s.settings.askMajor).map(({ key, rows }) => ({
          key,
          heading: GROUP_HEADINGS.get(key),
          rows,
        }))
      : [{ key: list_view, rows: visible }];
  const display_order = sections.flatMap((x) => x.rows);
  const selected = display_order.find((r) => r.app.path === s.selectedPath);
  const update_all = update_all_set(b.updates, s.phases, s.settings.askMajor);
  const pending = b.updates.filter(
    (r) => s.phases[r.app.path]?.phase !== "done" && !r.report?.hold,
  ).length;
  const failure = s.checking ? undefined : mass_failure(rows);
  return {
    list_view,
    rows,
    buckets: b,
    visible,
    source_counts: source_counts(in_view),
    sections,
    display_order,
    selected,
    update_all,
    install_here: update_all.filter((r) => r.report && one_click(r.report.install)).length,
    counts: {
      updates: pending,
      current: b.current.length,
      other: b.other.length,
      ignored: b.ignored.length,
    },
    banner: failure ?? undefined,
  };
}
