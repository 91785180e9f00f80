import type { Me } from '../lib/types';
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
}

export const session = new Session();
