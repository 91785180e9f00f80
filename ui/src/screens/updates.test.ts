import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { ChannelBuild, LibrarySnapshot, Product } from '../lib/types';
import { libraryStore } from '../state/library.svelte';
import { navigation } from '../state/navigation.svelte';
import { session } from '../state/session.svelte';
import { deferred, fake, settle } from '../test/fakeBridge';
import { ada, installed, product, row, snapshot } from '../test/fixtures';
import { button, render, repeatedDescriptions } from '../test/render';
import SettingsScreen from './SettingsScreen.svelte';
import UpdatesScreen from './UpdatesScreen.svelte';
import { updateSections, updatesTitle } from '../state/updates';

const head: ChannelBuild = {
  channel: 'stable',
  build_id: 'new',
  version: '2.0.0',
  notes: '',
  whats_new: '',
  total_size: 1,
  published_at: '',
  targets: ['VST3'],
};
const p = (slug: string, over: Partial<Product> = {}) =>
  product(slug, { channels: [head], ...over });

async function library(list: Product[], snap: Partial<LibrarySnapshot> = {}) {
  session.user = ada;
  fake.once('products', { ok: list });
  await libraryStore.refresh();
  libraryStore.snapshot = snapshot(snap);
}

const text = (root: ParentNode, sel: string) =>
  [...root.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());

afterEach(() => {
  libraryStore.stop();
  libraryStore.snapshot = snapshot();
  navigation.route = 'home';
});

describe('updates title', () => {
  it.each([
    [1, 0, 1, '1 update ready.'],
    [1, 3, 4, '1 update ready.'],
    [2, 0, 2, '2 updates ready.'],
    [0, 1, 0, 'Working on it.'],
    [0, 0, 3, 'All up to date.'],
    [0, 0, 0, 'Nothing to update.'],
  ])('%i ready, %i in progress, %i installed: %s', (ready, busy, installed, title) =>
    expect(updatesTitle(ready, busy, installed)).toBe(title),
  );
});

describe('update sections', () => {
  it('each installed owned product stands in exactly one section; rows win; others only with a row', async () => {
    await library(
      [
        p('upd'),
        p('cur'),
        p('busy'),
        p('paused'),
        p('failed'),
        p('fresh'),
        p('unowned-inst', { owned: false }),
        p('unowned-busy', { owned: false }),
        p('catalogue-only'),
      ],
      {
        installed: [
          installed('upd', { build_id: 'old' }),
          installed('cur', { build_id: 'new' }),
          installed('busy', { build_id: 'old' }),
          installed('paused', { build_id: 'old' }),
          installed('failed', { build_id: 'new' }),
          installed('unowned-inst', { build_id: 'old' }),
          installed('unowned-busy'),
        ],
        downloads: [
          row('failed', { error: 'Not enough disk space' }),
          row('fresh', { phase: 'queued' }),
          row('paused', { paused: true }),
          row('busy'),
          row('unowned-busy'),
        ],
      },
    );
    const s = updateSections(libraryStore);
    const slugs = (list: Product[]) => list.map((x) => x.slug);
    expect(slugs(s.inProgress)).toEqual(['busy', 'paused', 'failed', 'fresh', 'unowned-busy']);
    expect(slugs(s.ready)).toEqual(['upd']);
    expect(slugs(s.upToDate)).toEqual(['cur']);
    expect(slugs(s.installedOwned)).toEqual(['upd', 'cur', 'busy', 'paused', 'failed']);
  });
});

describe('updates screen', () => {
  it('two ready: the title counts them and "Update all" installs each', async () => {
    await library([p('a'), p('b'), p('c')], {
      installed: [
        installed('a', { build_id: 'old' }),
        installed('b', { build_id: 'old' }),
        installed('c', { build_id: 'new' }),
      ],
    });
    const { target } = render(UpdatesScreen, {});
    expect(text(target, 'h1')).toEqual(['2 updates ready.']);
    expect(text(target, '.heading')).toEqual(['Ready to update 02', 'Up to date 01']);
    fake.always('install_product', { ok: null });
    button(target, 'Update all').click();
    await settle();
    expect(fake.calls.filter((c) => c.cmd === 'install_product').map((c) => c.args)).toEqual([
      { slug: 'a' },
      { slug: 'b' },
    ]);
  });

  it('one ready: no "Update all", the row keeps its own Update', async () => {
    await library([p('a'), p('b')], {
      installed: [installed('a', { build_id: 'old' }), installed('b', { build_id: 'new' })],
    });
    const { target } = render(UpdatesScreen, {});
    expect(text(target, 'h1')).toEqual(['1 update ready.']);
    expect(() => button(target, 'Update all')).toThrow();
    expect(text(target, '[data-slug="a"] button')).toContain('Update');
  });

  it('"Update all" shows the first refusal; the accepted calls stand', async () => {
    await library([p('a'), p('b')], {
      installed: [installed('a', { build_id: 'old' }), installed('b', { build_id: 'old' })],
    });
    const { target } = render(UpdatesScreen, {});
    fake.once(
      'install_product',
      { ok: null },
      { err: { code: 'busy', message: 'wait for the current download to finish first' } },
    );
    button(target, 'Update all').click();
    await settle();
    flushSync();
    expect(text(target, '[role="alert"]')).toEqual([
      'wait for the current download to finish first',
    ]);
    expect(fake.commands().filter((c) => c === 'install_product')).toHaveLength(2);
  });

  it.each<[string, Product[], Partial<LibrarySnapshot>, string | null, string]>([
    [
      'nothing installed, even with updates for others',
      [p('a'), p('b', { owned: false })],
      { installed: [installed('b', { build_id: 'old' })] },
      'Nothing installed',
      'Nothing to update.',
    ],
    ['a first install in progress', [p('a')], { downloads: [row('a')] }, null, 'Working on it.'],
  ])('%s', async (_n, list, snap, empty, title) => {
    await library(list, snap);
    const { target } = render(UpdatesScreen, {});
    expect(text(target, '.empty .title')[0] ?? null).toBe(empty);
    expect(text(target, 'h1')).toEqual([title]);
    if (empty) {
      navigation.route = 'updates';
      button(target, 'Go to library').click();
      expect(navigation.route).toBe('home');
    } else {
      expect(text(target, '.heading')).toEqual(['In progress 01']);
      expect(target.querySelector('[data-slug="a"] [data-testid="job-progress"]')).not.toBeNull();
    }
  });

  it('no control of a row is described by its own name again', async () => {
    await library([p('a', { name: 'Tidewell' })], { installed: [installed('a')] });
    const { target } = render(UpdatesScreen, {});
    expect(target.querySelector('[data-slug="a"]')).not.toBeNull();
    expect(repeatedDescriptions(target)).toEqual([]);
  });

  it('rows move between sections as snapshots arrive', async () => {
    await library([p('a')], { installed: [installed('a', { build_id: 'old' })] });
    const { target } = render(UpdatesScreen, {});
    const sectionOf = () =>
      target.querySelector('[data-slug="a"]')!.closest('section')!.dataset.section;
    expect(sectionOf()).toBe('Ready to update');
    libraryStore.snapshot = snapshot({
      installed: [installed('a', { build_id: 'old' })],
      downloads: [row('a')],
    });
    flushSync();
    expect(sectionOf()).toBe('In progress');
    libraryStore.snapshot = snapshot({ installed: [installed('a', { build_id: 'new' })] });
    flushSync();
    expect(sectionOf()).toBe('Up to date');
    expect(text(target, 'h1')).toEqual(['All up to date.']);
  });
});

describe('settings screen', () => {
  const switchOf = (root: ParentNode) =>
    root.querySelector<HTMLButtonElement>('[role="switch"][aria-label="Auto-update"]')!;

  it.each<[string, Partial<LibrarySnapshot>, string, string]>([
    [
      'off',
      { settings: { auto_update: false } },
      'false',
      'Updates wait in Updates for you to start them. Apps still update when you launch them from Loomtide.',
    ],
    ['missing settings read as off', { settings: undefined }, 'false', 'Updates wait in Updates'],
    [
      'on',
      { settings: { auto_update: true } },
      'true',
      "Installed products update on their own while Loomtide is open: plug-ins once no DAW is running, apps once they're closed. An update that needs your password or administrator permission waits in Updates.",
    ],
  ])('%s', async (_n, snap, checked, desc) => {
    await library([], snap);
    const { target } = render(SettingsScreen, {});
    expect(switchOf(target).getAttribute('aria-checked')).toBe(checked);
    expect(text(target, '.row-desc')[0]).toContain(desc);
  });

  it.each([
    ['pressed by pointer', false],
    ['pressed from the keyboard, it keeps the focus and refuses presses while it waits', true],
  ])(
    'the switch asks, waits disabled, and flips only with the next snapshot: %s',
    async (_n, keyboard) => {
      await library([], { settings: { auto_update: false } });
      const { target } = render(SettingsScreen, {});
      const answer = deferred();
      fake.once('set_auto_update', answer);
      const key = switchOf(target);
      if (keyboard) key.focus();
      key.click();
      flushSync();
      expect(fake.calls.at(-1)).toEqual({ cmd: 'set_auto_update', args: { enabled: true } });
      const calls = fake.calls.length;
      if (keyboard) {
        expect([key.disabled, key.getAttribute('aria-disabled')]).toEqual([false, 'true']);
        expect(document.activeElement).toBe(key);
        key.click();
        flushSync();
        expect(fake.calls.length).toBe(calls);
      } else {
        expect(key.disabled).toBe(true);
      }
      answer.resolve(null);
      await settle();
      flushSync();
      expect(switchOf(target).disabled).toBe(false);
      expect(switchOf(target).getAttribute('aria-checked')).toBe('false');
      libraryStore.snapshot = snapshot({ settings: { auto_update: true } });
      flushSync();
      expect(switchOf(target).getAttribute('aria-checked')).toBe('true');
    },
  );

  it('a refusal shows above the panel and the switch keeps its state', async () => {
    await library([], { settings: { auto_update: true } });
    const { target } = render(SettingsScreen, {});
    fake.once('set_auto_update', { err: { code: 'io', message: "couldn't save settings.json" } });
    switchOf(target).click();
    await settle();
    flushSync();
    expect(text(target, '[role="alert"]')).toEqual(["couldn't save settings.json"]);
    expect(fake.calls.at(-1)!.args).toEqual({ enabled: false });
    expect(switchOf(target).getAttribute('aria-checked')).toBe('true');
    expect(switchOf(target).disabled).toBe(false);
  });
});
