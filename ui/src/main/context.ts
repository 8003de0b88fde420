// What the main window hands its other parts: the History and Settings pages, the command palette
// and the keyboard shortcuts read the state and what follows from it, and act through `actions`.
import type { MainActions } from "./controller";
import type { Derived } from "./derive";
import type { MainState } from "./state";

export type MainContext = {
  state: MainState;
  derived: Derived;
  actions: MainActions;
  /** The row elements by path, to scroll the selected row into view. */
  row_elements: Map<string, HTMLLIElement>;
};
