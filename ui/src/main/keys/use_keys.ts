// The main window's keyboard shortcuts: one key-down handler on the window while the view is drawn.
import { useEffect, useRef } from "react";
import type { MainContext } from "../context";
import type { View } from "../state";
import { on_mac } from "./shortcut_key";

const CHORD_MS = 800;

/** The second key of a "g" chord and the view it shows. */
export const CHORD_VIEWS: Readonly<Record<string, View>> = {
  u: "updates",
  c: "current",
  s: "other",
  i: "ignored",
  h: "history",
};

// Keys that only modify the next one: pressed alone they are no key of a shortcut or a chord.
const MODIFIERS = ["Shift", "Control", "Alt", "Meta"];

/**
 * Whether a key press holds the shortcut key, ⌘. A Mac's ⌘ is Meta; on other keyboards Meta
 * belongs to the system, so Control does what ⌘ does there.
 */
function command_held(e: KeyboardEvent): boolean {
  return e.metaKey || (e.ctrlKey && !on_mac());
}

const NOT_TEXT = ["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"];

export function is_text_field(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && !NOT_TEXT.includes(target.type);
}

// Controls that read Return, Space or the arrow keys themselves.
const CONTROLS =
  'button, a[href], select, input, [role="switch"], [role="checkbox"], [role="button"], [role="link"], ' +
  '[role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"], [role="combobox"]';

function is_control(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(CONTROLS) !== null;
}

/** Moves the selection through the list on screen; from nothing selected, to the first row. */
function move_selection({ derived, actions, row_elements, state }: MainContext, delta: number) {
  const order = derived.display_order;
  if (order.length === 0) return;
  const at = order.findIndex((r) => r.app.path === state.selectedPath);
  const next = at < 0 ? 0 : Math.max(0, Math.min(at + delta, order.length - 1));
  const path = order[next].app.path;
  actions.select(path);
  row_elements.get(path)?.scrollIntoView?.({ block: "nearest" });
}

export function use_keys(context: MainContext): void {
  const ctx = useRef(context);
  ctx.current = context;

  useEffect(() => {
    let chord: ReturnType<typeof setTimeout> | undefined;
    const end_chord = () => {
      clearTimeout(chord);
      chord = undefined;
    };

    function on_key(e: KeyboardEvent) {
      if (MODIFIERS.includes(e.key)) return;
      const c = ctx.current;
      const { state, actions } = c;
      const key = e.key.toLowerCase();
      const prevent = () => e.preventDefault();
      const in_text = is_text_field(e.target);
      const command = command_held(e);

      if (command && key === "k") {
        prevent();
        actions.set_palette(!state.paletteOpen);
        return;
      }
      if (state.paletteOpen) {
        // A browser would reload the page on Control+R; off a Mac it checks here as elsewhere.
        if (key === "r" && e.ctrlKey && !on_mac()) {
          prevent();
          actions.start_check();
        }
        return;
      }
      if (command) {
        const act = { ",": () => actions.go_to_view("settings"), r: actions.start_check, u: actions.update_all, f: () => actions.set_palette(true) }[key];
        if (act) {
          prevent();
          act();
          return;
        }
      }
      if (key === "escape") {
        if (in_text) (e.target as HTMLElement).blur();
        else if (state.detailsOpen) actions.set_details(false);
        else actions.select(undefined);
        return;
      }
      if (in_text || e.metaKey || e.ctrlKey || e.altKey) return;

      if (chord !== undefined) {
        end_chord();
        const view = CHORD_VIEWS[key];
        if (view) {
          prevent();
          actions.go_to_view(view);
          return;
        }
      }
      if (key === "g") {
        chord = setTimeout(end_chord, CHORD_MS);
        return;
      }
      if (key === "/") {
        prevent();
        actions.set_palette(true);
        return;
      }

      // The rest acts on the list on screen; the pages have none.
      if (state.view === "settings" || state.view === "history") return;
      const own_key = key === "arrowdown" || key === "arrowup" || key === "enter" || key === " ";
      if (own_key && is_control(e.target)) return;
      const row = c.derived.selected;
      if (key === "j" || key === "arrowdown") {
        prevent();
        move_selection(c, 1);
      } else if (key === "k" || key === "arrowup") {
        prevent();
        move_selection(c, -1);
      } else if (key === "enter" || key === " ") {
        if (!row) return;
        prevent();
        actions.set_details(!state.detailsOpen);
      } else if (key === "u") {
        if (row?.report?.status === "updateAvailable") actions.update(row);
      } else if (key === "i") {
        if (row) actions.ignore(row);
      }
    }

    window.addEventListener("keydown", on_key);
    return () => {
      window.removeEventListener("keydown", on_key);
      end_chord();
    };
  }, []);
}
