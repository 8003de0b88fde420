// The page's only way to the shell: commands (`call_command`) and events (`listen_event`) over
// the bridge object that the shell puts on every page it loads.
//
//   const n = await call_command<number>("check_updates");
//   const stop = await listen_event<Report>("loam://report", (r) => dispatch({ type: "report", r }));
//   stop();

/** What the shell's event stream hands a registered callback. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

/** The object the shell places on the page's global as `__LOAM__`. */
export interface LoamBridge {
  /** Resolves to the command's JSON answer; rejects with its error text. */
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Registers a callback and answers the handle that names it in `invoke` arguments. */
  callback(fn: (event: BridgeEvent) => void): number;
  metadata: { label: string };
}

declare global {
  interface Window {
    __LOAM__?: LoamBridge;
  }
}

export const NOT_RUNNING =
  "The native side is not running. Start Loam with scripts/run.sh to use this page.";

function bridge(): LoamBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__LOAM__;
}

/** True when the page runs inside the shell. */
export function in_shell(): boolean {
  return bridge() !== undefined;
}

/** Calls one command; outside the shell the promise rejects with the not-running error. */
export function call_command<T = unknown>(name: string, args: object = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error(NOT_RUNNING));
  return b.invoke(name, args) as Promise<T>;
}

/** What a rejected command says, as text for a toast. */
export function error_text(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * Subscribes to one event for every target; resolves to the unsubscribe function once the
 * shell has confirmed the registration. Outside the shell the handler never fires.
 */
export async function listen_event<T = unknown>(
  name: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  let live = true;
  const handle = b.callback((event) => {
    if (live) handler(event.payload as T);
  });
  const id = await b.invoke("plugin:event|listen", {
    event: name,
    target: { kind: "Any" },
    handler: handle,
  });
  return () => {
    if (!live) return;
    live = false;
    b.invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
  };
}

/** A set of subscriptions made together; see `listen_all`. */
export interface Listeners {
  /** Settles once every registration has been answered (confirmed or refused). */
  ready: Promise<void>;
  /** Unsubscribes each listener once its registration has resolved. */
  stop(): void;
}

/**
 * Registers every handler at once. A view waits for `ready` before its first command, so no
 * event that the command causes can arrive before its listener.
 *
 *   const subs = listen_all({ "loam://report": on_report, "loam://check-finished": on_done });
 *   subs.ready.then(() => call_command("check_updates"));
 *   return subs.stop;
 */
export function listen_all(handlers: Record<string, (payload: never) => void>): Listeners {
  const pending = Object.entries(handlers).map(([name, handler]) =>
    listen_event(name, handler as (payload: unknown) => void),
  );
  let stopped = false;
  return {
    ready: Promise.allSettled(pending).then(() => {}),
    stop() {
      if (stopped) return;
      stopped = true;
      for (const p of pending) p.then((unsubscribe) => unsubscribe(), () => {});
    },
  };
}

/** The label of the window the page runs in ("main" or "popover"); null outside the shell. */
export function window_label(): string | null {
  return bridge()?.metadata.label ?? null;
}

/** Inside the shell: the window's label is "popover"; outside: the URL asks for `?popover`. */
export function is_popover_window(): boolean {
  if (in_shell()) return window_label() === "popover";
  return new URLSearchParams(window.location.search).has("popover");
}

/** Starts moving the window with the pointer (the toolbar's drag region). */
export function start_dragging(): Promise<void> {
  return call_command("plugin:window|start_dragging", { label: window_label() });
}

/** Zooms or unzooms the window (a double click on the toolbar). */
export function toggle_maximize(): Promise<void> {
  return call_command("plugin:window|internal_toggle_maximize", { label: window_label() });
}
