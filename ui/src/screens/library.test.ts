import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LibrarySnapshot, Product } from '../lib/types';
import { keepUnchanged, libraryStore } from '../state/library.svelte';
import { session } from '../state/session.svelte';
import { deferred, fake, settle } from '../test/fakeBridge';
import { ada, installed, product, row, snapshot } from '../test/fixtures';
import { button, render } from '../test/render';
import LibraryScreen from './LibraryScreen.svelte';

const head = {
  channel: 'stable' as const,
  build_id: 'new',
  version: '2.0',
  notes: '',
  whats_new: '',
  total_size: 1,
  published_at: '',
  targets: ['VST3' as const],
};
const offline = { code: 'network', message: "couldn't reach the Loomtide servers" };

async function show(answer: { ok: Product[] } | { err: unknown }, snap = snapshot()) {
  fake.once('products', answer);
  await libraryStore.refresh();
  libraryStore.snapshot = snap;
  const { target } = render(LibraryScreen, {});
  flushSync();
  const text = (sel: string) =>
    [...target.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
  return { target, text };
}

beforeEach(() => {
  session.user = ada;
});
afterEach(() => {
  libraryStore.stop();
  libraryStore.snapshot = snapshot();
  libraryStore.loadError = null;
});

describe('greeting', () => {
  it.each([
    ['Ada Byron King', 'Welcome back, Ada.'],
    ['Ada', 'Welcome back, Ada.'],
    [' Ada', 'Welcome back.'],
    ['', 'Welcome back.'],
    [null, 'Welcome back.'],
  ])('%j', async (name, greeting) => {
    session.user = { ...ada, display_name: name };
    const { target, text } = await show({ ok: [] });
    expect(text('h1')).toEqual([greeting]);
    // A name in another script keeps its own order inside the sentence.
    expect(target.querySelector('h1 bdi')?.textContent ?? null).toBe(
      greeting.includes(',') ? 'Ada' : null,
    );
  });
});

describe('library screen', () => {
  it('counts owned, installed (owned or not) and updates, in sections of their own', async () => {
    const { target, text } = await show(
      {
        ok: [
          product('app', { kind: 'app', channels: [head] }),
          product('fx', { channels: [head] }),
          product('gone', { owned: false, channels: [head] }),
        ],
      },
      snapshot({ installed: [installed('app', { build_id: 'old' }), installed('gone')] }),
    );
    expect(text('.counters .stat')).toEqual(['Owned 02', 'Installed 02', 'Updates 01']);
    expect(target.querySelector('.counters .lit')).not.toBeNull();
    expect(text('.heading')).toEqual([
      'Performance software 01',
      'Plug-ins Instruments and effects 01',
      'More from Fernhollow Sound Guild 01',
    ]);
    expect(target.querySelector('section.ruled')).not.toBeNull();
  });

  it("names each card, and each card's buttons by what they show and whose they are", async () => {
    const { target } = await show({
      ok: [
        product('app', { kind: 'app', channels: [head] }),
        product('fx', { owned: false, channels: [head] }),
      ],
    });
    const cards = [...target.querySelectorAll('article')].map((card) => [
      document.getElementById(card.getAttribute('aria-labelledby')!)?.textContent,
      ...[...card.querySelectorAll('button')].map(
        (b) => b.getAttribute('aria-label') ?? b.textContent!.trim(),
      ),
    ]);
    expect(cards).toEqual([
      ['App', 'App details', 'Install App', 'Details App'],
      ['Fx', 'Fx details', 'Buy Fx', 'Details Fx'],
    ]);
    // Speech input finds a button by the words it shows: its name starts with them.
    const misnamed = [...target.querySelectorAll('button')]
      .map((b) => [b.textContent!.trim(), b.getAttribute('aria-label') ?? ''])
      .filter(
        ([drawn, name]) => drawn && name && !name.toLowerCase().startsWith(drawn.toLowerCase()),
      );
    expect(misnamed).toEqual([]);
  });

  it('owning nothing shows the empty state, no counters and no rule', async () => {
    const { target, text } = await show({ ok: [product('gone', { owned: false })] });
    expect(text('.empty .title')).toEqual(['Nothing in your library yet']);
    expect(target.querySelector('.counters')).toBeNull();
    expect(target.querySelector('section.ruled')).toBeNull();
  });

  it.each([
    [
      'nothing to show: the load error',
      [] as Product[],
      "Couldn't load your library",
      false,
      'Try again',
    ],
    ['earlier products: the offline note over the cards', [product('fx')], null, true, 'Retry'],
  ])('%s, whose retry waits for its answer', async (_n, before, title, cards, retry) => {
    if (before.length) {
      fake.once('products', { ok: before });
      await libraryStore.refresh();
    }
    const { target, text } = await show({ err: offline });
    expect(text('.empty .title')[0] ?? null).toBe(title);
    expect(target.querySelectorAll('article').length > 0).toBe(cards);
    if (cards)
      expect(text('.callout')[0]).toContain(
        "Offline: couldn't reach the Loomtide servers. Installed software still launches;",
      );

    const answer = deferred<Product[]>();
    fake.once('products', answer);
    const calls = fake.commands().length;
    for (let i = 0; i < 3; i++) button(target, retry).click();
    flushSync();
    expect(fake.commands().length - calls).toBe(1);
    expect(button(target, retry).getAttribute('aria-busy')).toBe('true');
    expect(target.querySelector('.sr-only[role="status"]')!.textContent).toBe('Loading');
    answer.reject(offline);
    await settle();
    flushSync();
    expect(button(target, retry).hasAttribute('aria-busy')).toBe(false);
    expect(target.querySelector('.sr-only[role="status"]')!.textContent).toBe('');
  });

  it('a catalogue text is shown as text, never as markup', async () => {
    const { target } = await show({
      ok: [product('x', { name: '<img src=x onerror=alert(1)>', tagline: '<b>bold</b>' })],
    });
    expect(target.querySelector('article img[src="x"]')).toBeNull();
    expect(target.querySelector('article b')).toBeNull();
    expect(target.querySelector('article h3')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('a burst of jobs', () => {
  // Thirty products, ten of them with a job: a new library state recomputes the cards of the
  // products it changed and no other (a burst brings several states a second, over hundreds).
  const list = Array.from({ length: 30 }, (_, i) => product(`p${i}`));
  const rows = list.slice(0, 10).map((p) => row(p.slug, { done: 10 }));
  const records = list.map((p) => installed(p.slug));
  const before = snapshot({ installed: records, downloads: rows });
  const replaced = <T extends { slug: string }>(all: T[], slug: string, next: T | null) =>
    all.flatMap((e) => (e.slug !== slug ? [e] : next ? [next] : []));
  it.each([
    ['a row progressed', 'p3', { downloads: replaced(rows, 'p3', row('p3', { done: 60 })) }],
    [
      'a job ended',
      'p4',
      {
        downloads: replaced(rows, 'p4', null),
        installed: replaced(records, 'p4', installed('p4', { version: '2.0.0' })),
      },
    ],
    ['a job was queued', 'p20', { downloads: [...rows, row('p20', { phase: 'queued' })] }],
  ] as Array<[string, string, Pick<LibrarySnapshot, 'downloads'> & Partial<LibrarySnapshot>]>)(
    '%s: only its card is computed again',
    async (_, slug, change) => {
      const { target } = await show({ ok: list }, before);
      const status = vi.spyOn(libraryStore, 'status');
      const facts = vi.spyOn(libraryStore, 'facts');
      try {
        libraryStore.snapshot = keepUnchanged(libraryStore.snapshot, { ...before, ...change });
        flushSync();
        const slugs = (spy: typeof status | typeof facts) =>
          [...new Set(spy.mock.calls.map(([p]) => p.slug))].sort();
        expect(slugs(status)).toEqual([slug]);
        expect(slugs(facts).filter((s) => s !== slug)).toEqual([]);
        const card = target.querySelector(`article[data-slug="${slug}"]`) as HTMLElement;
        expect(card.dataset.status).toBe(
          change.downloads.some((r) => r.slug === slug) ? 'busy' : 'installed',
        );
      } finally {
        status.mockRestore();
        facts.mockRestore();
      }
    },
  );
});
