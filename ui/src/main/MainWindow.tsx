// The main window: toolbar, header, the view's content with the details panel, status line, toasts.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { in_shell, use_listeners } from "../bridge";
import type { Row } from "../bridge/records";
import { AppList } from "./AppList";
import { create_controller } from "./controller";
import { derive, newest_backup } from "./derive";
import { DetailsPanel } from "./DetailsPanel";
import { Header } from "./Header";
import { create_store, initial_state, reduce, type Store } from "./state";
import { StatusLine } from "./StatusLine";
import { Toasts } from "./Toasts";
import { Toolbar } from "./Toolbar";
import { HistoryPage } from "./history/HistoryPage";
import { use_keys } from "./keys/use_keys";
import { CommandPalette } from "./palette/CommandPalette";
import { palette_entries } from "./palette/entries";
import { SettingsPage } from "./settings/SettingsPage";

function useMain() {
  const [{ store, controller }] = useState(() => {
    const shell = in_shell();
    const store: Store = create_store(reduce, initial_state(shell, Date.now()));
    return { store, controller: create_controller(store, { in_shell: shell }) };
  });
  use_listeners(controller.handlers, controller.start);
  useEffect(() => controller.tick(), [controller]);
  const state = useSyncExternalStore(store.subscribe, store.get);
  const derived = useMemo(() => derive(state), [state]);
  return { state, derived, actions: controller.actions };
}

export function MainView() {
  const { state, derived, actions } = useMain();
  const row_elements = useRef(new Map<string, HTMLLIElement>()).current;
  const on_element = useCallback(
    (path: string, el: HTMLLIElement | null) => {
      if (el) row_elements.set(path, el);
      else row_elements.delete(path);
    },
    [row_elements],
  );
  use_keys({ state, derived, actions, row_elements });

  const selected = derived.selected;
  const panel_row: Row | undefined = state.detailsOpen ? selected : undefined;
  const settings = state.settings;

  let content;
  if (state.view === "history") {
    content = (
      <div className="content">
        <HistoryPage
          entries={state.history}
          rows={derived.rows}
          backups={state.backups}
          phases={state.phases}
          now={state.now}
          onRetry={actions.update}
          onRollBack={actions.roll_back}
        />
      </div>
    );
  } else if (state.view === "settings") {
    content = (
      <SettingsPage
        settings={settings}
        settingsReady={state.settings_ready}
        backupsRead={state.backups_read}
        version={state.appVersion}
        selfUpdate={state.selfUpdate}
        checkingSelf={state.checkingSelf}
        onChange={actions.change_settings}
        onCheckSelf={actions.check_self}
        onInstallSelf={actions.install_self}
        onLink={actions.open_link}
      />
    );
  } else {
    content = (
      <div className="content">
        <AppList
          state={state}
          derived={derived}
          onSelect={actions.select}
          onOpen={actions.open}
          onCheck={actions.start_check}
          onElement={on_element}
        />
        {panel_row && (
          <DetailsPanel
            key={panel_row.app.path}
            row={panel_row}
            phase={state.phases[panel_row.app.path]}
            backup={newest_backup(state.backups, panel_row.app.bundleId)}
            ignored={settings.ignored.includes(panel_row.app.bundleId)}
            beta={settings.beta.includes(panel_row.app.bundleId)}
            settingsReady={state.settings_ready}
            now={state.now}
            onClose={() => actions.set_details(false)}
            onUpdate={() => actions.update(panel_row)}
            onIgnore={() => actions.ignore(panel_row)}
            onNeverUpdate={() => actions.never_update(panel_row)}
            onBeta={() => actions.beta(panel_row)}
            onReveal={() => actions.reveal(panel_row)}
            onRevealPath={actions.reveal_path}
            onLink={actions.open_link}
            onRollBack={() => actions.roll_back(panel_row)}
            onChoice={(choice) => actions.choice(panel_row, choice)}
            onReport={() => actions.report(panel_row)}
          />
        )}
      </div>
    );
  }

  return (
    <div className="shell">
      <Toolbar
        view={state.view}
        counts={derived.counts}
        checking={state.checking}
        selfUpdate={state.selfUpdate}
        onView={actions.go_to_view}
        onCheck={actions.start_check}
        onPalette={() => actions.set_palette(true)}
      />
      <main className="main">
        <Header state={state} derived={derived} onFilter={actions.set_filter} onUpdateAll={actions.update_all} />
        {content}
        <StatusLine
          apps_count={state.apps?.length}
          ignored_count={settings.ignored.length}
          updates_count={derived.counts.updates}
          reports_count={Object.keys(state.reports).length}
          checking={state.checking}
          last_checked={state.lastChecked}
          now={state.now}
          check_every_hours={settings.checkEveryHours}
          auto_update={settings.autoUpdate}
          in_shell={state.in_shell}
        />
      </main>
      {state.paletteOpen && (
        <CommandPalette
          commands={palette_entries({ state, derived, actions })}
          onClose={() => actions.set_palette(false)}
        />
      )}
      <Toasts toasts={state.toasts} />
    </div>
  );
}

export default MainView;
