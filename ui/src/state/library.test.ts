import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake, settle } from '../test/fakeBridge';
import type { LibrarySnapshot } from '../lib/types';
import { ada, bob, installed, product, row, snapshot } from '../test/fixtures';
import { clearProductsCaches, loadProductsCache, saveProductsCache } from './cache';
import { announcer } from './announcer.svelte';
import { LibraryStore, keepUnchanged, libraryStore, shownStatus } from './library.svelte';
import { session } from './session.svelte';
import { toast } from './toast.svelte';

const slugs = () => libraryStore.products.map((p) => p.slug);
const unauthorized = { code: 'unauthorized', message: "you're signed out" };
const offline = { code: 'network', message: "couldn't reach the Loomtide servers" };

beforeEach(() => {
  session.user = ada;
  session.notice = null;
  toast.message = null;
});

afterEach(() => {
  libraryStore.stop();
  libraryStore.snapshot = snapshot();
  libraryStore.loadError = null;
});

describe('products', () => {
  it('lists owned first, stable within each group, with placeholders for installed leftovers', async () => {
    fake.once('products', {
      ok: [
        product('ayla', { owned: false }),
        product('brisk'),
        product('corvid', { owned: false }),
        product('dune'),
      ],
    });
    fake.once('library_state', {
      ok: snapshot({
        installed: [installed('brisk'), installed('relic', { name: 'Relic', kind: 'app' })],
      }),
    });
    await libraryStore.init();
    expect(slugs()).toEqual(['brisk', 'dune', 'relic', 'ayla', 'corvid']);
    expect(libraryStore.product('relic')).toMatchObject({
      name: 'Relic',
      kind: 'app',
      owned: true,
      tagline: '',
      store_url: '',
      hero_url: null,
      channels: [],
    });
    expect(libraryStore.product('relic')).not.toHaveProperty('required_targets');
    expect(libraryStore.installed('brisk')?.version).toBe('1.0.0');
    expect(libraryStore.progress('brisk')).toBeUndefined();
  });

  it('takes the first row that is running as the active one', () => {
    libraryStore.snapshot = snapshot({
      downloads: [
        row('a', { phase: 'queued' }),
        row('b', { paused: true }),
        row('c', { error: 'disk full' }),
        row('d', { phase: 'installing' }),
        row('e'),
      ],
    });
    expect(libraryStore.active?.slug).toBe('d');
    expect(libraryStore.autoUpdate).toBe(false);
    libraryStore.snapshot = snapshot({ settings: { auto_update: true } });
    expect(libraryStore.active).toBeUndefined();
    expect(libraryStore.autoUpdate).toBe(true);
    libraryStore.snapshot = { ...snapshot(), settings: undefined };
    expect(libraryStore.autoUpdate).toBe(false);
  });
});

describe('refresh', () => {
  it.each([
    {
      name: 'an answer replaces the list, writes the cache and clears the error',
      before: ['old'],
      cached: null,
      answer: { ok: [product('fresh')] },
      list: ['fresh'],
      error: null,
      cache: ['fresh'],
      expired: false,
    },
    {
      name: 'offline with an empty list falls back to the cache',
      before: [],
      cached: ['cached'],
      answer: { err: offline },
      list: ['cached'],
      error: offline,
      cache: ['cached'],
      expired: false,
    },
    {
      name: 'offline with a list keeps it and does not read the cache',
      before: ['shown'],
      cached: ['cached'],
      answer: { err: offline },
      list: ['shown'],
      error: offline,
      cache: ['cached'],
      expired: false,
    },
    {
      name: 'a rejected session expires it and leaves the cache alone',
      before: [],
      cached: ['cached'],
      answer: { err: unauthorized },
      list: [],
      error: unauthorized,
      cache: ['cached'],
      expired: true,
    },
  ])('$name', async ({ before, cached, answer, list, error, cache, expired }) => {
    if (before.length) {
      fake.once('products', { ok: before.map((s) => product(s)) });
      await libraryStore.refresh();
    }
    localStorage.clear();
    if (cached)
      saveProductsCache(
        ada.user_id,
        cached.map((s) => product(s)),
      );
    fake.once('products', answer);
    await libraryStore.refresh();
    expect(slugs()).toEqual(list);
    expect(libraryStore.loadError).toEqual(error);
    expect(libraryStore.loaded).toBe(true);
    expect(loadProductsCache(ada.user_id).map((p) => p.slug)).toEqual(cache);
    expect(session.user).toBe(expired ? null : ada);
    if (expired) expect(session.notice).toBe('Your session ended. Sign in again.');
  });

  it('keeps the snapshot when library_state fails', async () => {
    libraryStore.snapshot = snapshot({ installed: [installed('keep')] });
    fake.once('library_state', { err: 'Command library_state not found' });
    await libraryStore.refreshLocal();
    expect(libraryStore.snapshot.installed[0].slug).toBe('keep');
  });
});

describe('products cache', () => {
  it('keeps one list per user and forgets broken entries', () => {
    saveProductsCache(ada.user_id, [product('a')]);
    saveProductsCache(bob.user_id, [product('b')]);
    saveProductsCache(null, [product('nobody')]);
    expect(loadProductsCache(ada.user_id).map((p) => p.slug)).toEqual(['a']);
    expect(loadProductsCache(bob.user_id).map((p) => p.slug)).toEqual(['b']);
    expect(loadProductsCache(null)).toEqual([]);
    localStorage.setItem('loomtide.products.u-3', '{not json');
    localStorage.setItem('loomtide.products.u-4', '{"a":1}');
    expect(loadProductsCache('u-3')).toEqual([]);
    expect(loadProductsCache('u-4')).toEqual([]);

    localStorage.setItem('other.key', 'stays');
    clearProductsCaches();
    expect(localStorage.length).toBe(1);
    expect(localStorage.getItem('other.key')).toBe('stays');
  });

  it('survives a storage that refuses every write', async () => {
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    fake.once('products', { ok: [product('a')] });
    await libraryStore.refresh();
    expect(slugs()).toEqual(['a']);
    spy.mockRestore();
  });
});

describe('init and stop', () => {
  it('follows the events after both fetches, and the products event keeps the load error', async () => {
    fake.once('products', { err: offline }).once('library_state', { ok: snapshot() });
    await libraryStore.init();
    expect(fake.listeners('library')).toBe(1);
    expect(fake.listeners('products')).toBe(1);
    expect(fake.listeners('notice')).toBe(1);

    fake.emit('products', [product('late')]);
    expect(slugs()).toEqual(['late']);
    expect(libraryStore.loadError).toEqual(offline);
    expect(loadProductsCache(ada.user_id).map((p) => p.slug)).toEqual(['late']);

    // A new job reaches its card with the state that brings it.
    fake.emit('library', snapshot({ downloads: [row('late')] }));
    expect(libraryStore.progress('late')?.phase).toBe('downloading');
    fake.emit('notice', 'Couldn’t update Late: disk full');
    expect(toast.message).toBe('Couldn’t update Late: disk full');

    libraryStore.stop();
    expect(fake.listeners()).toBe(0);
    expect(slugs()).toEqual([]);
    expect(libraryStore.loaded).toBe(false);
    expect(libraryStore.progress('late')).toBeDefined();
  });

  it('a stop before the subscriptions settle leaves nothing subscribed', async () => {
    fake.always('products', { ok: [] }).always('library_state', { ok: snapshot() });
    fake.holdListens();
    const init = libraryStore.init();
    await settle();
    libraryStore.stop();
    fake.releaseListens();
    await init;
    expect(fake.listeners()).toBe(0);
  });

  it('a stop before the fetches end subscribes nothing and ignores their answers', async () => {
    const products = deferred();
    fake.once('products', products).once('library_state', { ok: snapshot() });
    const init = libraryStore.init();
    libraryStore.stop();
    products.resolve([product('stale')]);
    await init;
    expect(fake.listeners()).toBe(0);
    expect(slugs()).toEqual([]);
    expect(libraryStore.loaded).toBe(false);
  });
});

describe('a burst of library events', () => {
  const before = snapshot({
    installed: [installed('a'), installed('b', { targets: ['VST3', 'CLAP'] })],
    downloads: [row('c', { done: 10 }), row('d', { phase: 'queued' })],
    prefs: { a: { channel: 'beta', targets: null } },
    detected: { e: { version: '1.0', formats: ['VST3'] } },
  });
  it.each([
    ['nothing changed', {}],
    ['a row progressed', { downloads: [row('c', { done: 20 }), row('d', { phase: 'queued' })] }],
    ['a row went, one came', { downloads: [row('d'), row('f', { phase: 'queued' })] }],
    [
      'the rows swapped places',
      { downloads: [row('d', { phase: 'queued' }), row('c', { done: 10 })] },
    ],
    [
      'a nested list changed',
      { installed: [installed('a'), installed('b', { targets: ['VST3'] })] },
    ],
    ['an entry was added', { installed: [installed('a'), installed('b'), installed('c')] }],
    ['every row ended', { downloads: [] }],
    [
      'prefs and detected changed',
      { prefs: {}, detected: { e: { version: '1.1', formats: ['VST3'] } } },
    ],
    ['settings changed', { settings: { auto_update: true } }],
  ] as Array<[string, Partial<LibrarySnapshot>]>)(
    '%s: the new snapshot, equal parts kept',
    (_, change) => {
      const next = { ...structuredClone(before), ...structuredClone(change) };
      const kept = keepUnchanged(before, next);
      expect(kept).toEqual(next);
      // An entry that did not change is the one the page already had: nothing reading it runs again.
      for (const part of ['installed', 'downloads'] as const) {
        for (const entry of kept[part]) {
          const old = before[part].find((e) => e.slug === entry.slug);
          if (old && JSON.stringify(old) === JSON.stringify(entry)) expect(entry).toBe(old);
          else expect(entry).not.toBe(old);
        }
        if (JSON.stringify(before[part]) === JSON.stringify(next[part]))
          expect(kept[part]).toBe(before[part]);
      }
    },
  );

  it('looks products up by slug and ends on the last snapshot', async () => {
    const catalogue = Array.from({ length: 200 }, (_, i) => product(`p${i}`));
    fake.once('products', { ok: catalogue }).once('library_state', {
      ok: snapshot({ installed: catalogue.map((p) => installed(p.slug)) }),
    });
    await libraryStore.init();
    const untouched = libraryStore.installed('p150');
    const list = libraryStore.products;
    // One update after another, with progress between: each event carries the whole library.
    let last = snapshot();
    for (let i = 0; i < 100; i++) {
      for (const done of [0, 50, 100]) {
        last = snapshot({
          installed: catalogue.map((p, j) => installed(p.slug, j < i ? { version: '2.0.0' } : {})),
          downloads: [
            row(`p${i}`, { done }),
            ...catalogue.slice(i + 1, 100).map((p) => row(p.slug, { phase: 'queued' })),
          ],
        });
        fake.emit('library', structuredClone(last));
      }
    }
    last = snapshot({
      installed: catalogue.map((p, j) => installed(p.slug, j < 100 ? { version: '2.0.0' } : {})),
    });
    fake.emit('library', structuredClone(last));

    expect(libraryStore.snapshot).toEqual(last);
    expect(libraryStore.progress('p99')).toBeUndefined();
    expect(libraryStore.installed('p99')?.version).toBe('2.0.0');
    expect(libraryStore.installed('p100')?.version).toBe('1.0.0');
    expect(libraryStore.product('p199')).toEqual(catalogue[199]);
    // What no event changed is what the page had: its cards are not computed again.
    expect(libraryStore.installed('p150')).toBe(untouched);
    expect(libraryStore.products).toBe(list);
  });
});

describe('a state that changes many products at once', () => {
  it('reaches every one of them at once, each record with its row', async () => {
    const catalogue = Array.from({ length: 70 }, (_, i) => product(`p${i}`));
    const v1 = catalogue.map((p) => installed(p.slug));
    fake
      .once('products', { ok: catalogue })
      .once('library_state', { ok: snapshot({ installed: v1 }) });
    const store = new LibraryStore();
    await store.init();
    const shown = () =>
      catalogue.map((p) => [!!store.progress(p.slug), store.installed(p.slug)!.version]);
    // "Update all": a job for every product, then every job ends.
    fake.emit('library', snapshot({ installed: v1, downloads: catalogue.map((p) => row(p.slug)) }));
    expect(shown()).toEqual(catalogue.map(() => [true, '1.0.0']));
    const v2 = catalogue.map((p) => installed(p.slug, { version: '2.0.0' }));
    fake.emit('library', snapshot({ installed: v2 }));
    expect(shown()).toEqual(catalogue.map(() => [false, '2.0.0']));
    expect(store.updates).toEqual([]);
    store.stop();
  });
});

describe('what a screen reader is told of the jobs', () => {
  it("reads the launcher's word on each job, never the states' own changes", async () => {
    const store = new LibraryStore();
    announcer.clear();
    fake.once('products', { ok: [] }).once('library_state', { ok: snapshot() });
    await store.init();
    // A job that started and ended between two states a busy page was handed.
    fake.emit('library', snapshot({ downloads: [row('dune', { name: 'Dune Reverb' })] }));
    fake.emit('library', snapshot({ installed: [installed('dune', { name: 'Dune Reverb' })] }));
    expect(announcer.lines).toEqual([]);
    const job = { slug: 'dune', name: 'Dune Reverb', error: null };
    fake.emit('job', { ...job, outcome: 'started' });
    fake.emit('job', { ...job, outcome: 'failed', error: 'Not enough space' });
    expect(announcer.lines.map((l) => l.text)).toEqual([
      'Dune Reverb started.',
      'Dune Reverb failed: Not enough space',
    ]);
    store.stop();
    expect(fake.listeners('job')).toBe(0);
  });
});

describe("what the user's own acts on a job come to, in words", () => {
  it('a resume, a cancel and a verify are each said as what they are', async () => {
    const store = new LibraryStore();
    announcer.clear();
    const paused = row('dune', { name: 'Dune Reverb', paused: true });
    fake
      .once('products', { ok: [] })
      .once('library_state', { ok: snapshot({ downloads: [paused] }) });
    await store.init();
    const job = { slug: 'dune', name: 'Dune Reverb', error: null };
    const said = () => announcer.lines.map((l) => l.text);

    // Resume: the launcher says only that the job started.
    fake.once('install_product', { ok: null });
    await store.install('dune');
    fake.emit('job', { ...job, outcome: 'started' });
    // A failed row's Cancel takes it away: nothing in the launcher tells that.
    fake.emit('library', snapshot({ downloads: [{ ...paused, paused: false, error: 'down' }] }));
    fake.once('cancel_download', { ok: null });
    await store.cancel('dune');
    // A verify's end says what it found, and the page keeps it for the product.
    fake.emit('library', snapshot());
    fake.once('verify_product', { ok: null });
    await store.verify('dune');
    fake.emit('job', { ...job, outcome: 'started' });
    const found = { checked: 5, damaged: 1, shell: false };
    fake.emit('job', { ...job, outcome: 'finished', verify: found });
    expect(said()).toEqual([
      'Dune Reverb resumed.',
      'Dune Reverb cancelled.',
      'Dune Reverb started.',
      'Dune Reverb verified: 1 damaged file repaired.',
    ]);
    expect(store.verified).toEqual({ dune: '1 damaged file repaired' });
    store.stop();
  });
});

describe('jobs while no frame listened', () => {
  const rows = {
    running: row('dune', { name: 'Dune Reverb' }),
    waiting: row('tandrel', { name: 'Tandrel', phase: 'queued' }),
  };
  const stopped = 'stopped when you signed out; choose Retry to carry on';

  it('what a sign-out stopped is told after the next sign-in, and only then', async () => {
    const store = new LibraryStore();
    announcer.clear();
    fake
      .once('products', { ok: [] })
      .once('library_state', { ok: snapshot({ downloads: [rows.running, rows.waiting] }) });
    await store.init();
    // The first frame's rows are where the user starts from: nothing to tell.
    expect(announcer.lines).toEqual([]);

    store.stop();
    fake.once('products', { ok: [] }).once('library_state', {
      ok: snapshot({ downloads: [{ ...rows.waiting, error: stopped }] }),
    });
    await store.init();
    expect(announcer.lines.map((l) => l.text)).toEqual([
      'Dune Reverb finished.',
      `Tandrel failed: ${stopped}`,
    ]);

    announcer.clear();
    store.stop();
    fake.once('products', { ok: [] }).once('library_state', {
      ok: snapshot({ downloads: [{ ...rows.waiting, error: stopped }] }),
    });
    await store.init();
    expect(announcer.lines).toEqual([]);
    store.stop();
  });
});

describe('actions', () => {
  it.each([
    [
      'updating',
      'tandrel',
      [product('tandrel', { name: 'Tandrel Pro' })],
      'Updating Tandrel Pro; it opens when the update is done.',
    ],
    ['updating', 'ghost', [], 'Updating ghost; it opens when the update is done.'],
    ['started', 'tandrel', [product('tandrel')], null],
  ])('launch answering %s for %s', async (outcome, slug, list, message) => {
    fake.once('products', { ok: list });
    await libraryStore.refresh();
    fake.once('launch_product', { ok: outcome as 'updating' | 'started' });
    await libraryStore.launch(slug);
    expect(fake.calls.at(-1)).toEqual({ cmd: 'launch_product', args: { slug, skipUpdate: false } });
    expect(toast.message).toBe(message);
  });

  it('forwards each action with its keys and hands back its rejection', async () => {
    fake.always('install_product', { ok: null }).always('set_channel', { ok: null });
    fake.always('set_desktop_shortcut', { ok: null }).always('set_auto_update', { ok: null });
    fake.once('verify_product', { err: { code: 'not_installed', message: 'not installed' } });
    await libraryStore.install('a');
    await libraryStore.setChannel('a', 'beta');
    await libraryStore.setDesktopShortcut('a', true);
    await libraryStore.setAutoUpdate(false);
    await expect(libraryStore.verify('a')).rejects.toEqual({
      code: 'not_installed',
      message: 'not installed',
    });
    expect(fake.calls).toEqual([
      { cmd: 'install_product', args: { slug: 'a' } },
      { cmd: 'set_channel', args: { slug: 'a', channel: 'beta' } },
      { cmd: 'set_desktop_shortcut', args: { slug: 'a', enabled: true } },
      { cmd: 'set_auto_update', args: { enabled: false } },
      { cmd: 'verify_product', args: { slug: 'a' } },
    ]);
  });

  // A product shows the ask from the click until the launcher's answer: by then its job's row
  // is in, or the refusal is shown where it was asked; nothing else changes meanwhile.
  it.each([
    ['install', 'install_product', { ok: null }],
    ['install', 'install_product', { err: { code: 'daw_running', message: 'Close it' } }],
    ['verify', 'verify_product', { ok: null }],
    ['verify', 'verify_product', { err: { code: 'busy', message: 'busy' } }],
  ] as const)('%s answered %j: asked until the answer', async (act, cmd, answer) => {
    libraryStore.snapshot = snapshot({ installed: [installed('a')] });
    const held = deferred();
    fake.once(cmd, held);
    const asked = libraryStore[act]('a').catch(() => 'refused');
    expect([libraryStore.asked('a'), libraryStore.asked('b')]).toEqual([true, false]);
    expect(libraryStore.progress('a')).toBeUndefined();
    if ('ok' in answer) held.resolve(answer.ok);
    else held.reject(answer.err);
    expect(await asked).toBe('ok' in answer ? null : 'refused');
    expect(libraryStore.asked('a')).toBe(false);
  });

  it('two asks of one product show until both are answered; an ask that throws counts none', async () => {
    const [first, second] = [deferred(), deferred()];
    fake.once('install_product', first, second);
    const asks = [libraryStore.install('a'), libraryStore.install('a')];
    first.resolve(null);
    await asks[0];
    expect(libraryStore.asked('a')).toBe(true);
    second.reject({ code: 'busy', message: 'busy' });
    await expect(asks[1]).rejects.toEqual({ code: 'busy', message: 'busy' });
    expect(libraryStore.asked('a')).toBe(false);

    fake.once('verify_product', { ok: null });
    const invoke = vi.spyOn(fake, 'invoke').mockImplementationOnce(() => {
      throw new Error('no bridge');
    });
    expect(() => libraryStore.verify('a')).toThrow('no bridge');
    invoke.mockRestore();
    expect(libraryStore.asked('a')).toBe(false);
  });

  it.each([
    ['not_installed', false, 'not_installed'],
    ['not_installed', true, 'starting'],
    ['update', true, 'starting'],
    ['found', true, 'starting'],
    ['paused', true, 'starting'],
    ['failed', true, 'starting'],
    ['repair', true, 'starting'],
    // A job under way shows itself, whatever is still asked.
    ['busy', true, 'busy'],
  ] as const)('%s, asked %s, shows %s', (status, asked, shown) => {
    expect(shownStatus(status, asked)).toBe(shown);
  });

  // A state that comes between a click and the frame showing it waits, at most until the next
  // frame begins, the answer comes or a second passes (a hidden window draws no frames).
  it.each([
    ['the frame after the next begins', 'frames'],
    ['the answer comes first', 'answer'],
    ['no frame comes', 'timer'],
  ] as const)('a state during an ask waits until %s', async (_, release) => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    const frame = () => frames.splice(0).forEach((f) => f(0));
    try {
      fake.once('products', { ok: [product('a')] }).once('library_state', { ok: snapshot() });
      await libraryStore.init();
      const answer = deferred();
      fake.once('install_product', answer);
      const asked = libraryStore.install('a');
      fake.emit('library', snapshot({ downloads: [row('a', { phase: 'queued' })] }));
      expect(libraryStore.progress('a')).toBeUndefined();
      frame();
      expect(libraryStore.progress('a')).toBeUndefined();
      if (release === 'frames') {
        // Neither frame waits on the state: a task of its own after them takes it in.
        frame();
        expect(libraryStore.progress('a')).toBeUndefined();
        vi.advanceTimersByTime(0);
      }
      if (release === 'answer') {
        answer.resolve(null);
        await settle();
        // The row is in before the ask ends: the card goes from Starting to the job.
        expect(libraryStore.asked('a')).toBe(false);
      }
      if (release === 'timer') vi.advanceTimersByTime(1000);
      expect(libraryStore.progress('a')?.phase).toBe('queued');
      // Once taken in, states come straight in again until the next ask.
      fake.emit('library', snapshot({ downloads: [row('a')] }));
      expect(libraryStore.progress('a')?.phase).toBe('downloading');
      answer.resolve(null);
      await asked;
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});
