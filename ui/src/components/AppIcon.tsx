// An application's icon, fetched from the shell once per path for the page's whole life; the
// monogram (the name's first letter) while there is none.
import { useEffect, useReducer } from "react";
import { commands } from "../bridge/commands";
import type { InstalledApp } from "../bridge/records";

/** Path → icon data URL, or null for an application without a usable icon. Never emptied. */
export const icon_cache = new Map<string, string | null>();
const in_flight = new Map<string, Promise<void>>();

// One request per path: a second asker shares the answer still on its way.
function fetch_icon(path: string, iconFile: string): Promise<void> {
  let request = in_flight.get(path);
  if (!request) {
    request = commands
      .app_icon(path, iconFile)
      .catch(() => null)
      .then((url) => {
        icon_cache.set(path, url ?? null);
        in_flight.delete(path);
      });
    in_flight.set(path, request);
  }
  return request;
}

export function AppIcon({ app }: { app: InstalledApp }) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const { path, iconFile } = app;

  useEffect(() => {
    if (icon_cache.has(path) || !iconFile) return;
    let shown = true;
    fetch_icon(path, iconFile).then(() => {
      if (shown) redraw();
    });
    return () => {
      shown = false;
    };
  }, [path, iconFile]);

  // Read at drawing time, so an answer for an application this element no longer holds
  // never shows here.
  const url = icon_cache.get(path);
  if (url) return <img className="icon" src={url} alt="" draggable={false} />;
  return (
    <span className="icon monogram" aria-hidden="true">
      {(Array.from(app.name)[0] ?? "").toUpperCase()}
    </span>
  );
}
