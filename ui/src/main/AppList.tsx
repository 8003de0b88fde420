// A list view: the mass-failure banner, placeholder rows, the empty state or the grouped rows.
import { DoneIcon, WarningIcon } from "../components";
import type { Derived } from "./derive";
import { VIEW_TITLES } from "./derive";
import type { MainState } from "./state";
import { AppRow } from "./AppRow";

type Props = {
  state: MainState;
  derived: Derived;
  onSelect: (path: string) => void;
  onOpen: (path: string) => void;
  onCheck: () => void;
  onElement?: (path: string, el: HTMLLIElement | null) => void;
};

const SKELETON_ROWS = Array.from({ length: 9 }, (_, i) => i);

function Skeleton() {
  return (
    <ul className="list">
      {SKELETON_ROWS.map((i) => (
        <li key={i} className="row skeleton" style={{ opacity: 1 - 0.1 * i }}>
          <span className="i skeleton-dot" />
          <span className="sk sk-icon" />
          <span className="sk" style={{ width: 120 + ((37 * i) % 90) }} />
          <span className="row-fill" />
          <span className="sk" style={{ width: 64 }} />
        </li>
      ))}
    </ul>
  );
}

function Empty({ state, derived }: { state: MainState; derived: Derived }) {
  const updates = derived.list_view === "updates";
  let content;
  if (state.sourceFilter !== "all") content = <span className="faint">Nothing here from this source</span>;
  else if (updates && state.checking) content = <span className="faint">Looking for updates…</span>;
  else if (updates && derived.banner)
    content = <span className="faint">Couldn't check most apps. Try again when you're online.</span>;
  else if (updates && state.lastChecked !== undefined)
    content = (
      <>
        <DoneIcon className="i empty-icon" />
        <span>Everything is up to date</span>
        <span className="faint">Loam checks every app against every source that knows it.</span>
      </>
    );
  else content = <span className="faint">Nothing here</span>;
  return <div className="empty">{content}</div>;
}

export function AppList({ state, derived, onSelect, onOpen, onCheck, onElement }: Props) {
  const ask_major = state.settings.askMajor;
  const host = state.hostArch;
  return (
    <div className="list-wrap" role="listbox" aria-label={VIEW_TITLES[derived.list_view]}>
      {derived.banner && (
        <div className="banner" role="status">
          <WarningIcon className="i s-update" />
          <span className="banner-text">
            {`Couldn't check ${derived.banner.failed} of ${derived.banner.checked} apps.`}{" "}
            <span className="faint">You may be offline. The list may be out of date.</span>
          </span>
          <button type="button" className="btn" onClick={onCheck}>
            Try again
          </button>
        </div>
      )}
      {state.apps === undefined ? (
        <Skeleton />
      ) : derived.visible.length === 0 ? (
        <Empty state={state} derived={derived} />
      ) : (
        derived.sections.map((section) => (
          <div key={section.key} className="group">
            {section.heading && (
              <div className="group-head">
                <span>{section.heading}</span>
                <span className="group-count">{section.rows.length}</span>
              </div>
            )}
            <ul className="list">
              {section.rows.map((row) => {
                const path = row.app.path;
                const selected = path === state.selectedPath;
                return (
                  <AppRow
                    key={path}
                    row={row}
                    phase={state.phases[path]}
                    selected={selected}
                    open={selected && state.detailsOpen}
                    onSelect={onSelect}
                    onOpen={onOpen}
                    host={host}
                    askMajor={ask_major}
                    now={row.report?.hold?.kind === "snoozed" ? state.now : 0}
                    onElement={onElement}
                  />
                );
              })}
            </ul>
          </div>
        ))
      )}
    </div>
  );
}
