// The launcher program itself: its version, its own update, the question before quitting, the
// helper's one-time approval, and what it opens for the page (web pages, the log file).

import {
  Subscriptions,
  appVersion,
  call,
  errorCode,
  errorMessage,
  inLauncher,
} from '../lib/bridge';
import { toast } from './toast.svelte';

export const APPROVAL_GRANTED =
  'Loomtide can now install and update without asking for your password.';

class Launcher {
  /** The launcher's version text, once it has answered. */
  version = $state<string | null>(null);
  /** The version of a downloaded launcher update that waits for a restart. */
  updateReady = $state<string | null>(null);
  /** The products still working when the user asked to quit; empty while nobody asks. */
  quitting = $state<string[]>([]);
  /** Whether that question is about quitting or about restarting into the launcher update. */
  quitAsk = $state<'quit' | 'restart'>('quit');
  // A restart asked for while products work is answered "busy" with a confirm-quit, in either
  // order: the next question is then about the restart.
  #restartAsked = false;
  /** Installs still ask for a password until the user allows the helper once. */
  approvalNeeded = $state(false);
  // Answers to approval checks asked before `forgetApproval` are dropped.
  #approvalGeneration = 0;

  async loadVersion(): Promise<void> {
    if (!inLauncher) return;
    try {
      this.version = await appVersion();
    } catch {
      // no version line in the menu
    }
  }

  /**
   * Follows the launcher's own update until the answered function is called, which also
   * forgets it. Listens before it asks, so an update stored meanwhile is not missed; an event
   * beats the answer.
   */
  followUpdate(): () => void {
    if (!inLauncher) return () => {};
    const subs = new Subscriptions();
    let heard = false;
    subs
      .add('update-ready', (version) => {
        heard = true;
        this.updateReady = version;
      })
      .then(() => call('pending_update'))
      .then(
        (version) => {
          if (!subs.ended && !heard && version) this.updateReady = version;
        },
        () => {},
      );
    return () => {
      subs.end();
      this.updateReady = null;
    };
  }

  /**
   * Restarts into the waiting update. An install that couldn't start says why, and its restart
   * toast goes: nothing waits any more.
   */
  restartToUpdate(): void {
    this.#restartAsked = true;
    call('restart_to_update').then(
      () => (this.#restartAsked = false),
      (error) => {
        if (errorCode(error) === 'busy') return;
        this.#restartAsked = false;
        if (errorCode(error) === 'update_failed') {
          this.updateReady = null;
          toast.show(errorMessage(error));
        }
      },
    );
  }

  /** Follows the launcher's requests to confirm a quit until the answered function is called. */
  followQuitRequests(): () => void {
    if (!inLauncher) return () => {};
    const subs = new Subscriptions();
    subs.add('confirm-quit', (names) => {
      this.quitAsk = this.#restartAsked ? 'restart' : 'quit';
      this.#restartAsked = false;
      this.quitting = Array.isArray(names) ? names : [];
    });
    return () => {
      subs.end();
      this.quitting = [];
    };
  }

  keepOpen(): void {
    this.quitting = [];
  }

  quit(): void {
    call('quit_app').catch(() => {});
  }

  /** Asks whether the helper still needs the approval; says so when it was just given. */
  async checkApproval(): Promise<void> {
    if (!inLauncher) return;
    const generation = this.#approvalGeneration;
    const before = this.approvalNeeded;
    const now = await call('helper_approval').catch(() => false);
    if (generation !== this.#approvalGeneration) return;
    this.approvalNeeded = now === true;
    if (before && !this.approvalNeeded) toast.show(APPROVAL_GRANTED);
  }

  /** Drops the approval state and any check still waiting for its answer. */
  forgetApproval(): void {
    this.#approvalGeneration++;
    this.approvalNeeded = false;
  }

  openApproval(): void {
    call('open_helper_approval').catch(() => {});
  }

  /** Opens a page of the maker's site (a path such as "/dashboard") in the browser. */
  openWebPage(path: string): Promise<null> {
    return call('open_web_page', { path });
  }

  revealLogFile(): Promise<null> {
    return call('reveal_log_file');
  }

  /** Puts the diagnostics report on the clipboard. */
  copyDiagnostics(): Promise<null> {
    return call('copy_diagnostics');
  }
}

export const launcher = new Launcher();
