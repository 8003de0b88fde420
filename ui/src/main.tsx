// The page's entry: draws the popover in the window labelled "popover", the main view elsewhere.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { is_popover_window } from "./bridge/transport";
import { MainView } from "./main/MainWindow";
import { PopoverView } from "./popover/Popover";

const root = document.getElementById("root");
if (!root) throw new Error("No #root element in index.html.");
createRoot(root).render(
  <StrictMode>{is_popover_window() ? <PopoverView /> : <MainView />}</StrictMode>,
);
