// The only file that knows how calls and events cross to the launcher. The launcher injects
// `window.__lt` into every page it shows; in an ordinary browser it is absent.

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

function bridge(): LauncherBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__lt;
}

/** True when the page runs inside the launcher (computed once, at load). */
export const inLauncher: boolean = bridge() !== undefined;

/** Calls a command; rejects with the command's error (an {code, message} record or a text). */
export function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('not running in the launcher'));
  return b.invoke(cmd, args) as Promise<T>;
}

/** Follows an event; the promise gives the function that ends the subscription. */
export function on<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('not running in the launcher'));
  return b.listen<T>(event, (e) => handler(e.payload));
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
  return call<string>('plugin:app|version');
}
