// The hook through which a view hears the shell: every listener is registered, and confirmed by
// the shell, before `start` sends the view's first command, so no event of that command is lost.
//
//   use_listeners({ "loam://report": (r: Report) => dispatch({ type: "report", r }) },
//                 () => { commands.check_updates().catch(() => {}); });
import { useEffect, useLayoutEffect, useRef } from "react";
import { listen_all } from "./transport";

type Handlers = Record<string, (payload: never) => void>;

/**
 * Subscribes to each event named in `handlers` while the view is drawn; the latest handlers
 * receive the payloads. `start` runs once per mounted view, after every registration settled.
 * The set of event names is read once, when the view is first drawn.
 */
export function use_listeners(handlers: Handlers, start?: () => void): void {
  const latest = useRef({ handlers, start });
  const started = useRef(false);
  useLayoutEffect(() => {
    latest.current = { handlers, start };
  });

  useEffect(() => {
    const forward: Handlers = {};
    for (const name of Object.keys(latest.current.handlers)) {
      forward[name] = (payload: never) => latest.current.handlers[name]?.(payload);
    }
    const subs = listen_all(forward);
    let live = true;
    subs.ready.then(() => {
      if (!live || started.current) return;
      started.current = true;
      latest.current.start?.();
    });
    return () => {
      live = false;
      subs.stop();
    };
  }, []);
}
