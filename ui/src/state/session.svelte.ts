import { Subscriptions, call, errorMessage, inLauncher } from '../lib/bridge';
import type { Me, SignInResult } from '../lib/types';
import { clearProductsCaches } from './cache';
import { SESSION_ENDED } from './labels';

class Session {
  user = $state.raw<Me | null>(null);
  notice = $state<string | null>(null);
  readonly name = $derived(this.user ? (this.user.display_name ?? this.user.email) : '');

  /** The session ended outside the user's hands: back to the sign-in screen with `message`. */
  expire(message: string = SESSION_ENDED): void {
    this.user = null;
    this.notice = message;
  }

  /** Takes the user the launcher kept signed in; a failure becomes the sign-in screen's notice. */
  async restore(): Promise<void> {
    try {
      this.user = await call('current_user');
    } catch (e) {
      this.notice = errorMessage(e);
    }
  }

  /** Follows the launcher's word that the session ended, until the answered function is called. */
  followExpiry(): () => void {
    if (!inLauncher) return () => {};
    const subs = new Subscriptions();
    subs.add('signed-out', (text) => this.expire(text));
    return () => subs.end();
  }

  // The sign-ins answer the user; the sign-in screen decides which one to hand over.
  signIn(email: string, password: string): Promise<Me> {
    return call('login', { email, password });
  }

  startBrowserSignIn(): Promise<null> {
    return call('start_browser_sign_in');
  }

  finishBrowserSignIn(code: string): Promise<Me> {
    return call('finish_browser_sign_in', { code });
  }

  cancelBrowserSignIn(): void {
    call('cancel_browser_sign_in').catch(() => {});
  }

  /** Passes each browser sign-in's outcome to `handler` until the answered function is called. */
  followBrowserSignIn(handler: (result: SignInResult) => void): () => void {
    if (!inLauncher) return () => {};
    const subs = new Subscriptions();
    subs.add('browser-sign-in', handler);
    return () => subs.end();
  }

  /** Signs out and forgets every cached product list; a failure changes nothing. */
  async signOut(): Promise<void> {
    await call('logout');
    clearProductsCaches();
    this.user = null;
  }
}

export const session = new Session();
