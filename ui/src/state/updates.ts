import type { DownloadEntry, InstalledProduct, Product } from '../lib/types';
import type { Status } from './library.svelte';

/** What the updates screen reads of the library. */
export interface UpdatesSource {
  products: Product[];
  updates: Product[];
  status(product: Product): Status;
  installed(slug: string): InstalledProduct | undefined;
  progress(slug: string): DownloadEntry | undefined;
}

export interface UpdateSections {
  installedOwned: Product[];
  inProgress: Product[];
  ready: Product[];
  upToDate: Product[];
}

/** The updates screen's lists, each in catalogue order. */
export function updateSections(store: UpdatesSource): UpdateSections {
  const installedOwned = store.products.filter((p) => p.owned && store.installed(p.slug));
  return {
    installedOwned,
    inProgress: store.products.filter((p) => store.progress(p.slug)),
    ready: store.updates,
    upToDate: installedOwned.filter((p) => store.status(p) === 'installed'),
  };
}

/** The screen's title; with nothing installed there is nothing to call up to date. */
export function updatesTitle(ready: number, inProgress: number, installed: number): string {
  if (ready === 1) return `${ready} update ready.`;
  if (ready > 1) return `${ready} updates ready.`;
  if (inProgress > 0) return 'Working on it.';
  return installed > 0 ? 'All up to date.' : 'Nothing to update.';
}
