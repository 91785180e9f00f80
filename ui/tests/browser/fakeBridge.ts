// The launcher's bridge as the page meets it, injected before the page's own scripts: every
// call is recorded and answered from the test's script; events are emitted on demand.
// `installFakeBridge` runs inside the page, so it may use nothing from outside itself.

export type Answer = { ok: unknown } | { err: unknown } | { hold: true };

export interface FakeScript {
  always?: Record<string, Answer>;
  once?: Record<string, Answer[]>;
}

export interface FakeControl {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  violations: string[];
  once(cmd: string, ...answers: Answer[]): void;
  always(cmd: string, answer: Answer): void;
  emit(event: string, payload: unknown): void;
  release(cmd: string, answer: { ok: unknown } | { err: unknown }): boolean;
  listeners(event?: string): number;
}

declare global {
  interface Window {
    __fake: FakeControl;
  }
}

export function installFakeBridge(script: FakeScript): void {
  const once: Record<string, Answer[]> = {};
  for (const [k, v] of Object.entries(script.once ?? {})) once[k] = [...v];
  const always: Record<string, Answer> = { ...(script.always ?? {}) };
  const handlers = new Map<string, Set<(e: unknown) => void>>();
  const held: Array<{ cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> =
    [];
  let nextId = 1;
  const calls: FakeControl['calls'] = [];
  const violations: string[] = [];

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    const queue = once[cmd];
    const answer = queue && queue.length ? queue.shift()! : always[cmd];
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    if ('hold' in answer)
      return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
    if ('ok' in answer) return Promise.resolve(JSON.parse(JSON.stringify(answer.ok ?? null)));
    return Promise.reject(answer.err);
  }

  function listen(event: string, handler: (e: unknown) => void): Promise<() => void> {
    const set = handlers.get(event) ?? new Set();
    handlers.set(event, set);
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
      return Promise.resolve();
    });
  }

  window.__fake = {
    calls,
    violations,
    once(cmd, ...answers) {
      once[cmd] = [...(once[cmd] ?? []), ...answers];
    },
    always(cmd, answer) {
      always[cmd] = answer;
    },
    emit(event, payload) {
      const id = nextId++;
      for (const h of [...(handlers.get(event) ?? [])])
        h({ event, id, payload: JSON.parse(JSON.stringify(payload)) });
    },
    release(cmd, answer) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      if ('ok' in answer) h.resolve(answer.ok);
      else h.reject(answer.err);
      return true;
    },
    listeners(event) {
      if (event) return handlers.get(event)?.size ?? 0;
      let n = 0;
      for (const s of handlers.values()) n += s.size;
      return n;
    },
  };
  Object.defineProperty(window, '__lt', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
}
