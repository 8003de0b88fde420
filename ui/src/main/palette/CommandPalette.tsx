// A search box over the main window: type part of a command or an app's name, run it.
import { Fragment, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { CommandIcon, KeyCaps, SearchIcon } from "../../components";
import { on_mac } from "../keys/shortcut_key";
import { rank, type PaletteEntry } from "./fuzzy";

type Props = {
  commands: readonly PaletteEntry[];
  onClose: () => void;
};

export function CommandPalette({ commands, onClose }: Props) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const results = useMemo(() => rank(commands, query), [commands, query]);
  const current = Math.min(active, results.length - 1);
  const list = useRef<HTMLUListElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const el = list.current?.querySelector(".palette-item.active");
    el?.scrollIntoView?.({ block: "nearest" });
  }, [current]);

  const choose = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    entry.run();
  };

  const on_key = (e: KeyboardEvent) => {
    const key = e.key;
    const ctrl = e.ctrlKey && !e.metaKey && !e.altKey;
    let handled = true;
    if (key === "ArrowDown" || (ctrl && key.toLowerCase() === "n"))
      setActive(Math.max(0, Math.min(current + 1, results.length - 1)));
    else if (key === "ArrowUp" || (ctrl && key.toLowerCase() === "p")) setActive(Math.max(current - 1, 0));
    else if (key === "Enter") choose(results[current]);
    else if (key === "Escape") onClose();
    else handled = false;
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  };

  const headings = query === "";
  return (
    <div
      className="scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className="palette"
        role="dialog"
        aria-label="Command menu"
        onKeyDown={on_key}
        // A press anywhere in the box but the input would take the focus, and the keys, from it.
        onMouseDown={(e) => {
          if (e.target !== input.current) e.preventDefault();
        }}
      >
        <div className="palette-input">
          {/* The ⌘ sign is a Mac's shortcut key; elsewhere the box is a search. */}
          {on_mac() ? <CommandIcon /> : <SearchIcon />}
          <input
            ref={input}
            autoFocus
            aria-label="Command"
            placeholder="Type a command or search apps…"
            spellCheck={false}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setActive(0);
            }}
          />
        </div>
        <ul className="palette-list" role="listbox" aria-label="Results" ref={list}>
          {results.length === 0 && (
            <li className="palette-empty" role="presentation">
              No results
            </li>
          )}
          {results.map((entry, i) => (
            <Fragment key={entry.id}>
              {headings && (i === 0 || results[i - 1].group !== entry.group) && (
                <li className="palette-group" role="presentation">
                  {entry.group}
                </li>
              )}
              <li
                role="option"
                aria-selected={i === current}
                className={i === current ? "palette-item active" : "palette-item"}
                onMouseMove={() => i !== current && setActive(i)}
                onClick={() => choose(entry)}
              >
                <span className="palette-icon">{entry.icon}</span>
                <span className="palette-label">{entry.label}</span>
                {entry.keys && <KeyCaps keys={entry.keys} />}
              </li>
            </Fragment>
          ))}
        </ul>
      </div>
    </div>
  );
}
