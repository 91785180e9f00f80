// A stand-in for the launcher's bridge: records every call, answers from a script, emits
// events on demand and can hold subscriptions back to show what happens while they settle.

import type { AnswerOf, CommandName, Events, LauncherBridge, LauncherEvent } from '../lib/bridge';

export type Answer = { ok: unknown } | { err: unknown } | Deferred<unknown>;

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Handler = (event: LauncherEvent<unknown>) => void;

export class FakeBridge implements LauncherBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  #once = new Map<string, Answer[]>();
  #always = new Map<string, Answer>();
  #handlers = new Map<string, Set<Handler>>();
  #heldListens: Array<() => void> | null = null;
  #nextId = 1;

  reset(): void {
    this.calls = [];
    this.#once.clear();
    this.#always.clear();
    this.#handlers.clear();
    this.#heldListens = null;
  }

  /** Answers the next calls of `cmd` with these answers, one each, in order. */
  once<K extends CommandName>(
    cmd: K,
    ...answers: Array<{ ok: AnswerOf<K> } | { err: unknown } | Deferred<unknown>>
  ): this {
    this.#once.set(cmd, [...(this.#once.get(cmd) ?? []), ...answers]);
    return this;
  }

  /** Answers every call of `cmd` (after the one-shot answers) with `answer`. */
  always<K extends CommandName>(cmd: K, answer: { ok: AnswerOf<K> } | { err: unknown }): this {
    this.#always.set(cmd, answer);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten')
      throw new Error('the page subscribes through listen()');
    this.calls.push({ cmd, args });
    const queued = this.#once.get(cmd);
    const answer = queued?.length ? queued.shift()! : this.#always.get(cmd);
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    if ('promise' in answer) return answer.promise;
    if ('ok' in answer) return Promise.resolve(structuredClone(answer.ok));
    return Promise.reject(answer.err);
  }

  listen<T>(event: string, handler: (event: LauncherEvent<T>) => void): Promise<() => void> {
    const subscribe = () => {
      const set = this.#handlers.get(event) ?? new Set<Handler>();
      this.#handlers.set(event, set);
      const h = handler as Handler;
      set.add(h);
      return () => {
        set.delete(h);
      };
    };
    if (!this.#heldListens) return Promise.resolve(subscribe());
    const held = this.#heldListens;
    return new Promise((resolve) => held.push(() => resolve(subscribe())));
  }

  /** Subscriptions asked for from now on wait for `releaseListens`. */
  holdListens(): void {
    this.#heldListens = [];
  }

  releaseListens(): void {
    const held = this.#heldListens ?? [];
    this.#heldListens = null;
    for (const go of held) go();
  }

  emit<E extends keyof Events>(event: E, payload: Events[E]): void {
    const id = this.#nextId++;
    for (const h of [...(this.#handlers.get(event) ?? [])])
      h({ event, id, payload: structuredClone(payload) });
  }

  /** How many handlers currently follow `event` (all events without an argument). */
  listeners(event?: string): number {
    if (event) return this.#handlers.get(event)?.size ?? 0;
    let n = 0;
    for (const set of this.#handlers.values()) n += set.size;
    return n;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export const fake = new FakeBridge();

/** Lets every pending promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
