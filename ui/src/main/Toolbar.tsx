// The toolbar: the list views and History, then Check, Search and Settings.
import type { MouseEvent, ReactNode } from "react";
import { start_dragging, toggle_maximize } from "../bridge";
import type { SelfUpdate } from "../bridge/records";
import {
  DoneIcon,
  HistoryIcon,
  IgnoreIcon,
  OtherIcon,
  RefreshIcon,
  SearchIcon,
  SettingsIcon,
  UpdateIcon,
  Wordmark,
} from "../components";
import { VIEW_TITLES } from "./derive";
import { command_text } from "./keys/shortcut_key";
import type { ListView, View } from "./state";

type Props = {
  view: View;
  counts: Record<ListView, number>;
  checking: boolean;
  selfUpdate?: SelfUpdate;
  onView: (view: View) => void;
  onCheck: () => void;
  onPalette: () => void;
};

const VIEW_TOOLS: { view: View; keys: string; icon: ReactNode }[] = [
  { view: "updates", keys: "G then U", icon: <UpdateIcon className="i tool-icon" /> },
  { view: "current", keys: "G then C", icon: <DoneIcon className="i tool-icon" /> },
  { view: "other", keys: "G then S", icon: <OtherIcon className="i tool-icon" /> },
  { view: "ignored", keys: "G then I", icon: <IgnoreIcon className="i tool-icon" /> },
  { view: "history", keys: "G then H", icon: <HistoryIcon className="i tool-icon" /> },
];

// Pressing on an empty part of the toolbar moves the window; a double press zooms it.
function on_drag_press(e: MouseEvent<HTMLElement>) {
  if (e.button !== 0 || !(e.target as Element).hasAttribute?.("data-drag-region")) return;
  (e.detail === 2 ? toggle_maximize() : start_dragging()).catch(() => {});
}

export function Toolbar({ view, counts, checking, selfUpdate, onView, onCheck, onPalette }: Props) {
  const drag = { "data-drag-region": "" };
  return (
    <header className="toolbar-shell" {...drag} onMouseDown={on_drag_press}>
      <div className="titlerow" {...drag}>
        <span className="title-logo" {...drag}>
          <Wordmark height={13} />
        </span>
      </div>
      <nav className="toolrow" aria-label="Main" {...drag}>
        <div className="toolgroup" {...drag}>
          {VIEW_TOOLS.map((t) => {
            const current = view === t.view;
            return (
              <button
                key={t.view}
                type="button"
                className={current ? "tool current" : "tool"}
                aria-current={current ? "page" : undefined}
                title={`${VIEW_TITLES[t.view]} (${t.keys})`}
                onClick={() => onView(t.view)}
              >
                {t.icon}
                <span className="tool-label">{VIEW_TITLES[t.view]}</span>
                {t.view === "updates" && counts.updates > 0 && (
                  <span className="tool-badge">{counts.updates}</span>
                )}
              </button>
            );
          })}
        </div>
        <div className="toolgroup" {...drag}>
          <button
            type="button"
            className="tool narrow"
            title={`Check for updates (${command_text("R")})`}
            disabled={checking}
            onClick={onCheck}
          >
            <RefreshIcon className={checking ? "i tool-icon spin" : "i tool-icon"} />
            <span className="tool-label">{checking ? "Checking…" : "Check"}</span>
          </button>
          <button
            type="button"
            className="tool narrow"
            title={`Search or run a command (${command_text("K")})`}
            onClick={onPalette}
          >
            <SearchIcon className="i tool-icon" />
            <span className="tool-label">Search</span>
          </button>
          <button
            type="button"
            className={view === "settings" ? "tool narrow current" : "tool narrow"}
            aria-current={view === "settings" ? "page" : undefined}
            title={selfUpdate ? `Settings — Loam ${selfUpdate.version} is available` : `Settings (${command_text(",")})`}
            onClick={() => onView("settings")}
          >
            <SettingsIcon className="i tool-icon" />
            <span className="tool-label">Settings</span>
            {selfUpdate && <span className="tool-dot" role="img" aria-label="Loam update available" />}
          </button>
        </div>
      </nav>
    </header>
  );
}
