// The header above the content: the view's title, the list's count, the source filter and Update all.
import { DoneIcon, KeyCaps, UpdateIcon } from "../components";
import type { SourceFilter as Filter } from "../rules";
import type { Derived } from "./derive";
import { VIEW_TITLES } from "./derive";
import { command_caps } from "./keys/shortcut_key";
import type { MainState } from "./state";
import { SourceFilter } from "./SourceFilter";

type Props = {
  state: MainState;
  derived: Derived;
  onFilter: (value: Filter) => void;
  onUpdateAll: () => void;
};

function UpdateAll({ state, derived, onUpdateAll }: Props) {
  const set = derived.update_all.length;
  const all_done =
    set === 0 && !state.updating && !state.checking && state.lastChecked !== undefined && !derived.banner;
  if (all_done)
    return (
      <span className="btn ok" role="status">
        <DoneIcon />
        All up to date
      </span>
    );
  const here = derived.install_here;
  return (
    <button
      type="button"
      className="btn go"
      disabled={state.updating || state.checking || set === 0}
      title={here < set ? `${here} install here; ${set - here} finish in the App Store or the app` : undefined}
      onClick={onUpdateAll}
    >
      <UpdateIcon />
      {state.updating ? "Updating…" : set > 0 ? `Update all ${set}` : "Update all"}
      {!state.updating && set > 0 && <KeyCaps keys={command_caps("U")} />}
    </button>
  );
}

export function Header(props: Props) {
  const { state, derived, onFilter } = props;
  const list = state.view !== "settings" && state.view !== "history";
  return (
    <div className="header">
      <h1>{VIEW_TITLES[state.view]}</h1>
      {list && <span className="header-count">{derived.counts[derived.list_view]}</span>}
      <span className="spacer" />
      {list && <SourceFilter value={state.sourceFilter} counts={derived.source_counts} onChange={onFilter} />}
      {state.view === "updates" && <UpdateAll {...props} />}
    </div>
  );
}
