import { Subscriptions, call, errorCode, inLauncher } from '../lib/bridge';
import type {
  Channel,
  DownloadEntry,
  InstalledProduct,
  LaunchOutcome,
  LibrarySnapshot,
  Product,
} from '../lib/types';
import { loadProductsCache, saveProductsCache } from './cache';
import { session } from './session.svelte';
import { toast } from './toast.svelte';

export function emptySnapshot(): LibrarySnapshot {
  return { platform: 'macos', installed: [], downloads: [], prefs: {}, detected: {} };
}

/** A catalogue-shaped entry for an installed product the catalogue no longer lists. */
export function placeholderProduct(p: InstalledProduct): Product {
  return {
    slug: p.slug,
    name: p.name,
    kind: p.kind,
    tagline: '',
    description: '',
    category: '',
    store_url: '',
    free: false,
    owned: true,
    icon_url: null,
    hero_url: null,
    gallery: [],
    channels: [],
  };
}

export class LibraryStore {
  #catalogue = $state.raw<Product[]>([]);
  loaded = $state(false);
  loadError = $state<unknown>(null);
  snapshot = $state.raw<LibrarySnapshot>(emptySnapshot());
  #subs: Subscriptions | null = null;
  // Answers that arrive after `stop` belong to a frame that is gone.
  #generation = 0;

  readonly products: Product[] = $derived.by(() => {
    const list = [...this.#catalogue];
    const known = new Set(list.map((p) => p.slug));
    for (const p of this.snapshot.installed) if (!known.has(p.slug)) list.push(placeholderProduct(p));
    // Array.prototype.sort is stable, so each group keeps its order.
    return list.sort((a, b) => Number(b.owned) - Number(a.owned));
  });

  readonly active: DownloadEntry | undefined = $derived(
    this.snapshot.downloads.find((d) => d.phase !== 'queued' && !d.paused && !d.error),
  );

  readonly autoUpdate: boolean = $derived(this.snapshot.settings?.auto_update ?? false);

  product(slug: string): Product | undefined {
    return this.products.find((p) => p.slug === slug);
  }
  installed(slug: string): InstalledProduct | undefined {
    return this.snapshot.installed.find((p) => p.slug === slug);
  }
  progress(slug: string): DownloadEntry | undefined {
    return this.snapshot.downloads.find((d) => d.slug === slug);
  }

  /** Fetches the catalogue and the snapshot, then follows the library's events. */
  async init(): Promise<void> {
    const subs = new Subscriptions();
    this.#subs?.end();
    this.#subs = subs;
    await Promise.all([this.refresh(), this.refreshLocal()]);
    if (!inLauncher || subs.ended) return;
    await Promise.all([
      subs.add('library', (s) => (this.snapshot = s)),
      subs.add('products', (list) => {
        this.#catalogue = list;
        saveProductsCache(session.user?.user_id, list);
      }),
      subs.add('notice', (text) => toast.show(text)),
    ]);
  }

  stop(): void {
    this.#generation++;
    this.#subs?.end();
    this.#subs = null;
    this.#catalogue = [];
    this.loaded = false;
  }

  async refresh(): Promise<void> {
    const generation = this.#generation;
    try {
      const list = await call('products');
      if (generation !== this.#generation) return;
      this.#catalogue = list;
      saveProductsCache(session.user?.user_id, list);
      this.loadError = null;
    } catch (e) {
      if (generation !== this.#generation) return;
      if (errorCode(e) === 'unauthorized') session.expire();
      else if (this.#catalogue.length === 0)
        this.#catalogue = loadProductsCache(session.user?.user_id);
      this.loadError = e;
    }
    this.loaded = true;
  }

  async refreshLocal(): Promise<void> {
    const generation = this.#generation;
    try {
      const snapshot = await call('library_state');
      if (generation === this.#generation) this.snapshot = snapshot;
    } catch {
      // keep the last snapshot; the next event brings the whole state again
    }
  }

  install = (slug: string) => call('install_product', { slug });
  verify = (slug: string) => call('verify_product', { slug });
  cancel = (slug: string) => call('cancel_download', { slug });
  uninstall = (slug: string) => call('uninstall_product', { slug });
  reveal = (slug: string) => call('reveal_product', { slug });
  buy = (slug: string) => call('open_store_page', { slug });
  setChannel = (slug: string, channel: Channel) => call('set_channel', { slug, channel });
  setAutoUpdate = (enabled: boolean) => call('set_auto_update', { enabled });
  setDesktopShortcut = (slug: string, enabled: boolean) =>
    call('set_desktop_shortcut', { slug, enabled });

  async launch(slug: string, skipUpdate = false): Promise<LaunchOutcome> {
    const outcome = await call('launch_product', { slug, skipUpdate });
    if (outcome === 'updating') {
      const name = this.product(slug)?.name ?? slug;
      toast.show(`Updating ${name}; it opens when the update is done.`);
    }
    return outcome;
  }
}

export const libraryStore = new LibraryStore();

/** Puts the diagnostics report on the clipboard. */
export function copyDiagnostics(): Promise<null> {
  return call('copy_diagnostics');
}
