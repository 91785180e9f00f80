import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake } from '../test/fakeBridge';
import { product } from '../test/fixtures';
import type { PendingLink } from '../lib/types';
import { libraryStore } from './library.svelte';
import { followPendingLinks, navigation, takePendingLink } from './navigation.svelte';
import { toast } from './toast.svelte';

const UNAVAILABLE = "That product isn't available to this account.";

async function loadCatalogue(slugs: string[]) {
  fake.once('products', { ok: slugs.map((s) => product(s)) });
  await libraryStore.refresh();
}

beforeEach(() => {
  navigation.pending = null;
  while (navigation.route !== 'home') navigation.back();
  toast.message = null;
});

afterEach(() => {
  libraryStore.stop();
  vi.useRealTimers();
});

describe('go and back', () => {
  it('records each change once and lands on home when there is nothing left', () => {
    navigation.go('updates');
    navigation.go('updates');
    navigation.openProduct('tandrel');
    expect(navigation.route).toBe('product:tandrel');
    expect(navigation.productSlug).toBe('tandrel');
    navigation.back();
    expect(navigation.route).toBe('updates');
    expect(navigation.productSlug).toBeNull();
    navigation.back();
    expect(navigation.route).toBe('home');
    navigation.back();
    expect(navigation.route).toBe('home');
  });
});

describe('resolvePending', () => {
  it.each<[PendingLink, string, string | null]>([
    [{ kind: 'library' }, 'home', null],
    [{ kind: 'updates' }, 'updates', null],
    [{ kind: 'product', slug: 'tandrel' }, 'product:tandrel', null],
    [{ kind: 'product', slug: 'missing' }, 'home', UNAVAILABLE],
    [{ kind: 'unknown_product' }, 'home', UNAVAILABLE],
  ])('%j lands on %s', async (link, route, message) => {
    await loadCatalogue(['tandrel']);
    navigation.go('settings');
    navigation.goTo(link);
    navigation.resolvePending();
    expect(navigation.pending).toBeNull();
    expect(navigation.route).toBe(route);
    expect(toast.message).toBe(message);
  });

  it('takes the stored link and ignores a failed take', async () => {
    fake.once('take_pending_link', { ok: { kind: 'updates' } }, { ok: null }, { err: 'boom' });
    await takePendingLink();
    expect(navigation.pending).toEqual({ kind: 'updates' });
    await takePendingLink();
    await takePendingLink();
    expect(navigation.pending).toEqual({ kind: 'updates' });
  });
});

describe('waiting links', () => {
  it('acts when the catalogue arrives, or after 15 s from the newest link', async () => {
    vi.useFakeTimers();
    const stop = followPendingLinks();

    navigation.goTo({ kind: 'updates' });
    flushSync();
    vi.advanceTimersByTime(10_000);
    navigation.goTo({ kind: 'product', slug: 'tandrel' });
    flushSync();
    vi.advanceTimersByTime(14_999);
    expect(navigation.pending).not.toBeNull();
    vi.advanceTimersByTime(1);
    flushSync();
    expect(navigation.pending).toBeNull();
    expect(navigation.route).toBe('home');
    expect(toast.message).toBe(UNAVAILABLE);

    navigation.goTo({ kind: 'product', slug: 'tandrel' });
    flushSync();
    const products = deferred();
    fake.once('products', products);
    const refresh = libraryStore.refresh();
    products.resolve([product('tandrel')]);
    await refresh;
    flushSync();
    expect(navigation.route).toBe('product:tandrel');

    stop();
    navigation.goTo({ kind: 'updates' });
    vi.advanceTimersByTime(60_000);
    flushSync();
    expect(navigation.pending).toEqual({ kind: 'updates' });
  });
});

describe('toast', () => {
  it('shows the newest text for the full 6 s', () => {
    vi.useFakeTimers();
    toast.show('first');
    vi.advanceTimersByTime(4000);
    toast.show('second');
    expect(toast.message).toBe('second');
    vi.advanceTimersByTime(5999);
    expect(toast.message).toBe('second');
    vi.advanceTimersByTime(1);
    expect(toast.message).toBeNull();
  });
});
