import { Subscriptions, call, inLauncher } from '../lib/bridge';
import type { PendingLink } from '../lib/types';
import { UNAVAILABLE_PRODUCT } from './labels';
import { libraryStore } from './library.svelte';
import { toast } from './toast.svelte';

export const LINK_WAIT_MS = 15_000;

class Navigation {
  route = $state('home');
  pending = $state<PendingLink | null>(null);
  #history: string[] = [];
  readonly productSlug: string | null = $derived(
    this.route.startsWith('product:') ? this.route.slice(8) : null,
  );

  go(route: string): void {
    if (route === this.route) return;
    this.#history.push(this.route);
    this.route = route;
  }

  back(): void {
    this.route = this.#history.pop() ?? 'home';
  }

  openProduct(slug: string): void {
    this.go(`product:${slug}`);
  }

  /** Keeps a link until the catalogue can tell whether it can be followed. */
  goTo(link: PendingLink): void {
    this.pending = link;
  }

  resolvePending(): void {
    const link = this.pending;
    if (!link) return;
    this.pending = null;
    if (link.kind === 'updates') {
      this.go('updates');
    } else if (link.kind === 'product' && libraryStore.product(link.slug)) {
      this.openProduct(link.slug);
    } else {
      this.go('home');
      if (link.kind !== 'library') toast.show(UNAVAILABLE_PRODUCT);
    }
  }
}

export const navigation = new Navigation();

/** Takes the launcher's stored link, if any, into `pending`. */
export async function takePendingLink(): Promise<void> {
  try {
    const link = await call('take_pending_link');
    if (link) navigation.goTo(link);
  } catch {
    // nothing to take
  }
}

/**
 * Takes each link the launcher passes on: the one it stored before the page listened, then one
 * on every link event. Answers the function that stops.
 */
export function receiveLinks(): () => void {
  if (!inLauncher) return () => {};
  const subs = new Subscriptions();
  subs
    .add('link', () => void takePendingLink())
    .then(() => {
      if (!subs.ended) void takePendingLink();
    });
  return () => subs.end();
}

/**
 * Acts on pending links while the signed-in frame is shown: at once when the catalogue has
 * been fetched, else after 15 s at the latest. Answers the function that stops following.
 */
export function followPendingLinks(): () => void {
  return $effect.root(() => {
    $effect(() => {
      if (!navigation.pending) return;
      if (libraryStore.loaded) {
        navigation.resolvePending();
        return;
      }
      const timer = setTimeout(() => navigation.resolvePending(), LINK_WAIT_MS);
      return () => clearTimeout(timer);
    });
  });
}
