// The only file that knows how calls and events cross to the launcher. The launcher injects
// `window.__lt` into every page it shows; in an ordinary browser it is absent.

import type {
  Channel,
  InstallTarget,
  JobEvent,
  LaunchOutcome,
  LibrarySnapshot,
  Me,
  PendingLink,
  Product,
  SignInResult,
} from './types';

export interface LauncherEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface LauncherBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (event: LauncherEvent<T>) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __lt?: LauncherBridge;
  }
}

type None = Record<string, never>;

/** Every command the front-end calls: its arguments and its answer. */
export interface Commands {
  current_user: [None, Me | null];
  login: [{ email: string; password: string }, Me];
  logout: [None, null];
  start_browser_sign_in: [None, null];
  finish_browser_sign_in: [{ code: string }, Me];
  cancel_browser_sign_in: [None, null];
  open_web_page: [{ path: string }, null];
  products: [None, Product[]];
  library_state: [None, LibrarySnapshot];
  set_channel: [{ slug: string; channel: Channel }, null];
  set_auto_update: [{ enabled: boolean }, null];
  set_desktop_shortcut: [{ slug: string; enabled: boolean }, null];
  set_targets: [{ slug: string; targets: InstallTarget[] }, null];
  install_product: [{ slug: string }, null];
  verify_product: [{ slug: string }, null];
  cancel_download: [{ slug: string }, null];
  uninstall_product: [{ slug: string }, null];
  reveal_product: [{ slug: string }, null];
  launch_product: [{ slug: string; skipUpdate: boolean }, LaunchOutcome];
  open_store_page: [{ slug: string }, null];
  copy_diagnostics: [None, null];
  reveal_log_file: [None, null];
  take_pending_link: [None, PendingLink | null];
  pending_update: [None, string | null];
  restart_to_update: [None, null];
  helper_approval: [None, boolean];
  open_helper_approval: [None, null];
  quit_app: [None, null];
  'plugin:app|version': [None, string];
}

/** Every event the front-end follows, with its payload. */
export interface Events {
  library: LibrarySnapshot;
  job: JobEvent;
  products: Product[];
  notice: string;
  'signed-out': string;
  link: null;
  'browser-sign-in': SignInResult;
  'update-ready': string;
  'confirm-quit': string[];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type AnswerOf<K extends CommandName> = Commands[K][1];
export type EventName = keyof Events;

function bridge(): LauncherBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__lt;
}

/** True when the page runs inside the launcher (computed once, at load). */
export const inLauncher: boolean = bridge() !== undefined;

/** Calls a command; rejects with the command's error (an {code, message} record or a text). */
export function call<K extends CommandName>(
  cmd: K,
  ...args: ArgsOf<K> extends None ? [] : [ArgsOf<K>]
): Promise<AnswerOf<K>> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('not running in the launcher'));
  const payload = (args[0] ?? {}) as Record<string, unknown>;
  return b.invoke(cmd, payload) as Promise<AnswerOf<K>>;
}

/** Follows an event; the promise gives the function that ends the subscription. */
export function on<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('not running in the launcher'));
  return b.listen<Events[E]>(event, (e) => handler(e.payload));
}

/**
 * The subscriptions of one owner (a store or a component). Subscribing is asynchronous, so an
 * owner may end before a subscription is in place: that one is ended as soon as it arrives.
 */
export class Subscriptions {
  #ended = false;
  #unlisten: Array<() => void> = [];

  get ended(): boolean {
    return this.#ended;
  }

  /** Subscribes `event`; resolves once it is in place (or was dropped); never rejects. */
  add<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<void> {
    if (this.#ended) return Promise.resolve();
    return on(event, (payload) => {
      if (!this.#ended) handler(payload);
    }).then(
      (unlisten) => {
        if (this.#ended) release(unlisten);
        else this.#unlisten.push(unlisten);
      },
      () => {},
    );
  }

  /** Ends every subscription, now and as they arrive. */
  end(): void {
    this.#ended = true;
    const all = this.#unlisten;
    this.#unlisten = [];
    for (const u of all) release(u);
  }
}

function release(unlisten: () => void): void {
  try {
    const r = unlisten() as unknown;
    if (r instanceof Promise) r.catch(() => {});
  } catch {
    // the page is going away; nothing to undo
  }
}

/** The `code` of a rejection, when it has one. */
export function errorCode(error: unknown): string | undefined {
  if (error && typeof error === 'object' && 'code' in error) {
    const code = (error as { code: unknown }).code;
    return typeof code === 'string' ? code : undefined;
  }
  return undefined;
}

/** The `message` of a rejection when present, else the rejection as text. */
export function errorMessage(error: unknown): string {
  if (error && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(error);
}

/** The launcher's version text. */
export function appVersion(): Promise<string> {
  return call('plugin:app|version');
}
