// A stand-in for the shell's bridge in the page's tests: records every command, answers per
// command, and fires events to the listeners whose registration it has confirmed.
//
//   const shell = install_fake_bridge("main");
//   shell.answer("get_settings", default_settings);
//   shell.emit("loam://report", report);   // inside act() via Testing Library's helpers
import { act } from "react";
import type { BridgeEvent, LoamBridge } from "../bridge/transport";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A call held back by `defer`, settled by the test. */
export interface PendingCall extends Call {
  resolve(value: unknown): void;
  /** Rejects with the text, as the shell does. */
  reject(text: string): void;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBridge {
  /** Every invoke in order, the event module's built-ins included. */
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly deferred = new Set<string>();
  private readonly held: PendingCall[] = [];
  private readonly callbacks = new Map<number, (event: BridgeEvent) => void>();
  private readonly subscriptions = new Map<number, { event: string; handler: number }>();
  private next_handle = 1;
  private next_subscription = 1;

  /** The object the page sees as `window.__LOAM__`. */
  readonly bridge: LoamBridge;

  constructor(public label: string = "main") {
    const self = this;
    this.bridge = {
      invoke: (cmd, args) => this.invoke(cmd, args as Record<string, unknown>),
      callback: (fn) => {
        const handle = this.next_handle++;
        this.callbacks.set(handle, fn);
        return handle;
      },
      metadata: {
        get label(): string {
          return self.label;
        },
      },
    };
  }

  /** Answers `cmd` with a value, or with what a function of the arguments returns. */
  answer(cmd: string, value: unknown): this {
    this.answers.set(cmd, typeof value === "function" ? (value as Answer) : () => value);
    return this;
  }

  /** Rejects `cmd` with the shell's error text. */
  fail(cmd: string, text: string): this {
    this.answers.set(cmd, () => Promise.reject(text));
    return this;
  }

  /** Holds every later call of `cmd` until the test settles it through `pending`. */
  defer(cmd: string): this {
    this.deferred.add(cmd);
    return this;
  }

  /** The held calls of `cmd` not settled yet, oldest first. */
  pending(cmd?: string): PendingCall[] {
    return this.held.filter((c) => cmd === undefined || c.cmd === cmd);
  }

  /** Names of the program's own commands sent so far, in order (built-ins left out). */
  commands(): string[] {
    return this.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);
  }

  /** Arguments of every call of `cmd`, in order. */
  args_of(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Event names with a confirmed, live subscription. */
  listening(): string[] {
    return [...this.subscriptions.values()].map((s) => s.event);
  }

  /** Sends an event to every confirmed subscriber of `event`, inside React's act. */
  emit(event: string, payload: unknown = null): void {
    act(() => {
      for (const [id, sub] of this.subscriptions) {
        if (sub.event === event) this.callbacks.get(sub.handler)?.({ event, id, payload });
      }
    });
  }

  private invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.deferred.has(cmd)) {
      return new Promise((resolve, reject) => {
        const call: PendingCall = {
          cmd,
          args,
          resolve: (value) => {
            this.settle(call);
            resolve(this.builtin(cmd, args, value));
          },
          reject: (text) => {
            this.settle(call);
            reject(text);
          },
        };
        this.held.push(call);
      });
    }
    try {
      const answer = this.answers.get(cmd);
      if (answer) return Promise.resolve(answer(args));
      if (cmd.startsWith("plugin:")) return Promise.resolve(this.builtin(cmd, args, null));
      return Promise.reject(`Command ${cmd} not found`);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  private settle(call: PendingCall): void {
    this.held.splice(this.held.indexOf(call), 1);
  }

  // The event module's listen and unlisten take effect when they are answered.
  private builtin(cmd: string, args: Record<string, unknown>, value: unknown): unknown {
    if (cmd === "plugin:event|listen") {
      const id = this.next_subscription++;
      this.subscriptions.set(id, { event: String(args.event), handler: Number(args.handler) });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.subscriptions.delete(Number(args.eventId));
      return null;
    }
    return value;
  }
}

/** Puts a fresh fake bridge on the page's global, as the shell would for a window `label`. */
export function install_fake_bridge(label = "main"): FakeBridge {
  const fake = new FakeBridge(label);
  window.__LOAM__ = fake.bridge;
  return fake;
}

/** Takes the bridge away: the page behaves as outside the shell. */
export function remove_fake_bridge(): void {
  delete window.__LOAM__;
}

/** Lets every promise chain that is ready run to its end; no timers involved. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
