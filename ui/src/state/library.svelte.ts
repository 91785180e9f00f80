import { Subscriptions, call, errorCode, inLauncher } from '../lib/bridge';
import type {
  Channel,
  ChannelBuild,
  DetectedProduct,
  DownloadEntry,
  InstallTarget,
  InstalledProduct,
  JobEvent,
  LaunchOutcome,
  LibrarySnapshot,
  Product,
  WindowsInstall,
} from '../lib/types';
import { productFacts } from '../product/format';
import { announcer, jobLine, jobOutcomes, verifyResult } from './announcer.svelte';
import { loadProductsCache, saveProductsCache } from './cache';
import { session } from './session.svelte';
import { toast } from './toast.svelte';

export type Status =
  | 'failed'
  | 'paused'
  | 'busy'
  | 'repair'
  | 'update'
  | 'installed'
  | 'found'
  | 'not_installed'
  | 'incompatible'
  | 'unavailable'
  | 'unowned';

/** What a product shows: its status, or that the page asked for a job and awaits the answer. */
export type ShownStatus = Status | 'starting';

/**
 * A product the page asked a job of shows that at once, until the launcher's answer comes (by
 * then its row is in, or the refusal is shown); a job under way already shows itself.
 */
export function shownStatus(status: Status, asked: boolean): ShownStatus {
  return asked && status !== 'busy' ? 'starting' : status;
}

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

/** Whether two JSON values are equal. */
function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    return a.length === bs.length && a.every((v, i) => sameJson(v, bs[i]));
  }
  const ak = Object.keys(a);
  const bo = b as Record<string, unknown>;
  if (ak.length !== Object.keys(bo).length) return false;
  return ak.every(
    (k) => Object.hasOwn(bo, k) && sameJson((a as Record<string, unknown>)[k], bo[k]),
  );
}

// Each entry's text, made once per entry: the entries kept are compared again with every
// state, and the engine writes an entry's text far faster than the page's own script (which
// runs without a JIT) walks it. The launcher writes every state's keys in one order.
const texts = new WeakMap<object, string>();
function textOf(entry: object): string {
  let text = texts.get(entry);
  if (text === undefined) {
    text = JSON.stringify(entry);
    texts.set(entry, text);
  }
  return text;
}

/** `next`, with each entry equal to the earlier one of its slug replaced by that one, and
 * `before` itself when nothing changed. */
function keepSameEntries<T extends { slug: string }>(before: T[], next: T[]): T[] {
  const earlier = new Map(before.map((e) => [e.slug, e]));
  let changed = before.length !== next.length;
  const kept = next.map((e, i) => {
    const old = earlier.get(e.slug);
    const entry = old && (old === e || textOf(old) === textOf(e)) ? old : e;
    if (entry !== before[i]) changed = true;
    return entry;
  });
  return changed ? kept : before;
}

function keepSameRecord<T>(before: Record<string, T>, next: Record<string, T>): Record<string, T> {
  return sameJson(before, next) ? before : next;
}

/**
 * The new snapshot, with every part and entry that did not change kept as it was: what shows a
 * product that the new snapshot leaves as it was is then not computed and drawn again (a burst
 * of jobs brings several snapshots a second, each a few lines different).
 */
export function keepUnchanged(before: LibrarySnapshot, next: LibrarySnapshot): LibrarySnapshot {
  const kept: LibrarySnapshot = {
    ...next,
    installed: keepSameEntries(before.installed, next.installed),
    downloads: keepSameEntries(before.downloads, next.downloads),
    prefs: keepSameRecord(before.prefs, next.prefs),
    detected: keepSameRecord(before.detected, next.detected),
  };
  if (next.settings && sameJson(before.settings, next.settings)) kept.settings = before.settings;
  if (next.install_folders && sameJson(before.install_folders, next.install_folders))
    kept.install_folders = before.install_folders;
  if (next.needs_repair && sameJson(before.needs_repair, next.needs_repair))
    kept.needs_repair = before.needs_repair;
  return kept;
}

function bySlug<T extends { slug: string }>(list: T[]): Map<string, T> {
  // The first entry of a slug wins, as a search from the front would find it.
  const map = new Map<string, T>();
  for (const e of list) if (!map.has(e.slug)) map.set(e.slug, e);
  return map;
}

class Slot {
  installed = $state.raw<InstalledProduct | undefined>(undefined);
  row = $state.raw<DownloadEntry | undefined>(undefined);
  // The page's asks for a job that await the launcher's answer.
  asks = $state(0);
}

/**
 * Each product's installed record and job row, a state of its own per product: what reads one
 * product runs again only when that product changes, not whenever any of hundreds does (a burst
 * of jobs brings several library states a second). A new state reaches every product it changes
 * at once, each product's record and row together: the cards a burst changes are drawn in one
 * frame, not spread over several.
 */
class Products {
  #slots = new Map<string, Slot>();
  // What asked for a product that has no state yet waits for new products.
  #added = $state(0);
  #lists: [InstalledProduct[], DownloadEntry[]] = [[], []];
  #installed = new Map<string, InstalledProduct>();
  #rows = new Map<string, DownloadEntry>();

  /** Takes a new state; called where state may change (never while the page computes). */
  set(installed: InstalledProduct[], rows: DownloadEntry[]): void {
    if (installed === this.#lists[0] && rows === this.#lists[1]) return;
    this.#lists = [installed, rows];
    this.#installed = bySlug(installed);
    this.#rows = bySlug(rows);
    this.#add([...this.#installed.keys(), ...this.#rows.keys()]);
    // A slot given the value it holds changes nothing.
    for (const [slug, slot] of this.#slots) {
      slot.installed = this.#installed.get(slug);
      slot.row = this.#rows.get(slug);
    }
  }

  /** Gives each of `slugs` a state of its own before anything reads it (the catalogue's). */
  reserve(slugs: string[]): void {
    this.#add(slugs);
  }

  #add(slugs: string[]): void {
    let added = false;
    for (const slug of slugs) {
      if (this.#slots.has(slug)) continue;
      const slot = new Slot();
      slot.installed = this.#installed.get(slug);
      slot.row = this.#rows.get(slug);
      this.#slots.set(slug, slot);
      added = true;
    }
    if (added) this.#added++;
  }

  #slot(slug: string): Slot | undefined {
    const slot = this.#slots.get(slug);
    if (!slot) void this.#added;
    return slot;
  }

  installed(slug: string): InstalledProduct | undefined {
    return this.#slot(slug)?.installed;
  }

  asked(slug: string): boolean {
    return (this.#slot(slug)?.asks ?? 0) > 0;
  }

  /** Counts an ask of `slug` until `answer` settles, then runs `settled`; answers `answer`. */
  ask<T>(slug: string, answer: () => Promise<T>, settled: () => void): Promise<T> {
    this.#add([slug]);
    const slot = this.#slots.get(slug)!;
    slot.asks++;
    const done = () => {
      settled();
      slot.asks--;
    };
    let asked: Promise<T>;
    try {
      asked = answer();
    } catch (e) {
      done();
      throw e;
    }
    asked.then(done, done);
    return asked;
  }

  row(slug: string): DownloadEntry | undefined {
    return this.#slot(slug)?.row;
  }
}

export class LibraryStore {
  #catalogueList = $state.raw<Product[]>([]);
  loaded = $state(false);
  loadError = $state<unknown>(null);
  #snapshot = $state.raw<LibrarySnapshot>(emptySnapshot());
  readonly #bySlug = new Products();
  #subs: Subscriptions | null = null;
  // Answers that arrive after `stop` belong to a frame that is gone.
  #generation = 0;
  // A state that came while the frame showing a click was still to be drawn: taken in once it
  // is (or when an answer comes), so that hundreds of cards changed by the state keep no click
  // from the screen for the time the page takes to bring them to their jobs.
  #held: LibrarySnapshot | null = null;
  #holding = false;
  #releaseTimer: ReturnType<typeof setTimeout> | undefined;
  // The rows the last frame showed, from its `stop` until the next `init`: what became of
  // their jobs meanwhile (a sign-out stops the waiting ones) is told when the next frame starts.
  #lastShown: DownloadEntry[] | null = null;

  // Each part of the snapshot on its own, so that what reads one part is computed again only
  // when that part changed (`keepUnchanged` keeps the parts that did not), and lookups by slug.
  readonly #installedList = $derived(this.snapshot.installed);
  readonly #downloads = $derived(this.snapshot.downloads);
  readonly #prefs = $derived(this.snapshot.prefs);
  readonly #detected = $derived(this.snapshot.detected);
  readonly #platform = $derived(this.snapshot.platform);
  readonly #needsRepairList = $derived(this.snapshot.needs_repair);
  readonly #needsRepair = $derived(new Set(this.#needsRepairList ?? []));

  // The installed products the catalogue lacks; the same list as long as they stay the same.
  #lastLeftovers: InstalledProduct[] = [];
  readonly #leftovers: InstalledProduct[] = $derived.by(() => {
    const known = new Set(this.#catalogue.map((p) => p.slug));
    const list = this.#installedList.filter((p) => !known.has(p.slug));
    const before = this.#lastLeftovers;
    if (list.length === before.length && list.every((p, i) => p === before[i])) return before;
    this.#lastLeftovers = list;
    return list;
  });

  readonly products: Product[] = $derived.by(() => {
    const list = [...this.#catalogue];
    for (const p of this.#leftovers) list.push(placeholderProduct(p));
    // Array.prototype.sort is stable, so each group keeps its order.
    return list.sort((a, b) => Number(b.owned) - Number(a.owned));
  });

  readonly #productBySlug = $derived(bySlug(this.products));

  get #catalogue(): Product[] {
    return this.#catalogueList;
  }
  set #catalogue(list: Product[]) {
    this.#catalogueList = list;
    // A product without a job or a record yet has states to wait on all the same.
    this.#bySlug.reserve(list.map((p) => p.slug));
  }

  get snapshot(): LibrarySnapshot {
    return this.#snapshot;
  }
  set snapshot(next: LibrarySnapshot) {
    this.#show(next);
  }

  #show(next: LibrarySnapshot): void {
    this.#snapshot = next;
    this.#bySlug.set(next.installed, next.downloads);
  }

  readonly active: DownloadEntry | undefined = $derived(
    this.#downloads.find((d) => d.phase !== 'queued' && !d.paused && !d.error),
  );

  readonly autoUpdate: boolean = $derived(this.snapshot.settings?.auto_update ?? false);

  product(slug: string): Product | undefined {
    return this.#productBySlug.get(slug);
  }
  installed(slug: string): InstalledProduct | undefined {
    return this.#bySlug.installed(slug);
  }
  progress(slug: string): DownloadEntry | undefined {
    return this.#bySlug.row(slug);
  }

  /** Whether the page asked for a job of the product and awaits the launcher's answer. */
  asked(slug: string): boolean {
    return this.#bySlug.asked(slug);
  }

  detected(slug: string): DetectedProduct | undefined {
    if (this.installed(slug)) return undefined;
    return Object.hasOwn(this.#detected, slug) ? this.#detected[slug] : undefined;
  }

  channel(slug: string): Channel {
    const prefs = Object.hasOwn(this.#prefs, slug) ? this.#prefs[slug] : undefined;
    return prefs?.channel ?? 'stable';
  }

  head(product: Product): ChannelBuild | undefined {
    const channel = this.channel(product.slug);
    return (product.channels ?? []).find((c) => c.channel === channel);
  }

  windowsLayout(product: Product): WindowsInstall | undefined {
    return this.head(product)?.windows ?? product.windows;
  }

  desktopShortcut(product: Product): { offered: boolean; on: boolean } {
    const shortcuts = (this.windowsLayout(product)?.shortcuts ?? []).filter(
      (s) => s.location === 'Desktop',
    );
    const prefs = Object.hasOwn(this.#prefs, product.slug) ? this.#prefs[product.slug] : undefined;
    const on =
      typeof prefs?.desktop_shortcut === 'boolean'
        ? prefs.desktop_shortcut
        : shortcuts.some((s) => s.default_on);
    return { offered: shortcuts.length > 0, on };
  }

  blocked(product: Product): string | undefined {
    const channel = this.channel(product.slug);
    return (product.incompatible ?? []).find((b) => b.channel === channel)?.reason;
  }

  formats(product: Product): InstallTarget[] {
    const head = this.head(product);
    if (!head) return [];
    const prefs = Object.hasOwn(this.#prefs, product.slug) ? this.#prefs[product.slug] : undefined;
    const preferred = prefs?.targets;
    const installedTargets = this.installed(product.slug)?.targets ?? [];
    const defaults = product.default_targets?.length ? product.default_targets : head.targets;
    const found = this.detected(product.slug)?.formats ?? [];
    const base = Array.isArray(preferred)
      ? preferred
      : installedTargets.length
        ? installedTargets
        : [...defaults, ...found];
    const chosen = new Set<InstallTarget>([...base, ...(product.required_targets ?? [])]);
    return head.targets.filter((t) => chosen.has(t));
  }

  shownFormats(product: Product): InstallTarget[] {
    const targets = this.installed(product.slug)?.targets ?? [];
    return targets.length ? targets : this.formats(product);
  }

  /** Whether the installed build is not the head of the product's channel. */
  #outdated(product: Product, installed: InstalledProduct): boolean {
    const head = this.head(product);
    return !!head && head.build_id !== installed.build_id;
  }

  status(product: Product): Status {
    const row = this.progress(product.slug);
    if (row?.error) return 'failed';
    if (row?.paused) return 'paused';
    if (row) return 'busy';
    const installed = this.installed(product.slug);
    if (installed && this.#needsRepair.has(product.slug)) return 'repair';
    if (installed) return this.#outdated(product, installed) ? 'update' : 'installed';
    if (!product.owned) return 'unowned';
    if (this.head(product)) return this.detected(product.slug) ? 'found' : 'not_installed';
    return this.blocked(product) ? 'incompatible' : 'unavailable';
  }

  /** The product's one line of facts: its formats, the platform and the size. */
  facts(product: Product): string {
    return productFacts(
      product,
      this.head(product),
      this.#platform,
      this.shownFormats(product),
      this.blocked(product),
      this.installed(product.slug),
    );
  }

  /** What was found on this computer of a product that Loomtide can take over as it is. */
  found(product: Product): DetectedProduct | undefined {
    return this.status(product) === 'found' ? this.detected(product.slug) : undefined;
  }

  // The products whose status is 'update', found without computing every card's status.
  readonly updates: Product[] = $derived(
    this.products.filter((p) => {
      if (!p.owned || this.progress(p.slug)) return false;
      const installed = this.installed(p.slug);
      return !!installed && this.#outdated(p, installed);
    }),
  );

  toggleFormat(product: Product, target: InstallTarget): Promise<null> {
    const current = this.formats(product);
    const next = current.includes(target)
      ? current.filter((t) => t !== target)
      : [...current, target];
    return call('set_targets', { slug: product.slug, targets: next });
  }

  async updateAll(): Promise<void> {
    await Promise.all(this.updates.map((p) => this.install(p.slug)));
  }

  /** Fetches the catalogue and the snapshot, then follows the library's events. */
  async init(): Promise<void> {
    const subs = new Subscriptions();
    this.#subs?.end();
    this.#subs = subs;
    const shown = this.#lastShown;
    this.#lastShown = null;
    await Promise.all([this.refresh(), this.refreshLocal()]);
    if (subs.ended) return;
    // The frame before may have been another account's: its rows alone are compared.
    if (shown) announcer.say(...jobOutcomes(shown, this.snapshot.downloads));
    if (!inLauncher) return;
    await Promise.all([
      subs.add('library', (s) => this.#take(s)),
      subs.add('job', (job) => this.#told(job)),
      subs.add('products', (list) => {
        this.#catalogue = list;
        saveProductsCache(session.user?.user_id, list);
      }),
      subs.add('notice', (text) => toast.show(text)),
    ]);
  }

  #take(next: LibrarySnapshot): void {
    if (this.#holding) this.#held = next;
    else this.#show(keepUnchanged(this.snapshot, next));
  }

  /** Holds the launcher's states until the frame after this one has begun, and takes them in
   * by a task of their own after it, so that neither frame waits on them (the page's frames
   * stop while its window is hidden: a timer ends the wait all the same). */
  #holdForFrame(): void {
    if (this.#holding || typeof requestAnimationFrame !== 'function') return;
    this.#holding = true;
    this.#releaseTimer = setTimeout(() => this.#release(), 1000);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        setTimeout(() => this.#release(), 0);
      }),
    );
  }

  #release(): void {
    if (!this.#holding) return;
    this.#holding = false;
    clearTimeout(this.#releaseTimer);
    const held = this.#held;
    this.#held = null;
    if (held) this.#show(keepUnchanged(this.snapshot, held));
  }

  /** Asks for a job of `slug`: the product shows the ask at once, and any state that comes
   * meanwhile waits until the ask is drawn or answered. */
  #ask(slug: string, answer: () => Promise<null>): Promise<null> {
    this.#holdForFrame();
    return this.#bySlug.ask(slug, answer, () => this.#release());
  }

  stop(): void {
    this.#release();
    if (this.#subs) this.#lastShown = this.snapshot.downloads;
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
      if (generation === this.#generation) this.snapshot = keepUnchanged(this.snapshot, snapshot);
    } catch {
      // keep the last snapshot; the next event brings the whole state again
    }
  }

  /** What each product's last verify found, in words, by slug (this page's life only). */
  verified = $state.raw<Record<string, string>>({});
  // Products whose paused job the user resumed: its start is a resume.
  #resuming = new Set<string>();

  #told(job: JobEvent): void {
    const resumed = this.#resuming.delete(job.slug) && job.outcome === 'started';
    if (job.outcome === 'finished' && job.verify)
      this.verified = { ...this.verified, [job.slug]: verifyResult(job.verify) };
    announcer.say(jobLine(job, resumed));
  }

  install = (slug: string): Promise<null> => {
    if (this.progress(slug)?.paused) this.#resuming.add(slug);
    return this.#ask(slug, () => call('install_product', { slug }));
  };

  verify = (slug: string): Promise<null> => {
    const { [slug]: _, ...rest } = this.verified;
    this.verified = rest;
    return this.#ask(slug, () => call('verify_product', { slug }));
  };

  /**
   * Pauses the product's running job (the launcher tells that), or takes away its waiting,
   * paused or failed one, which nothing else would tell: that is said here.
   */
  cancel = async (slug: string): Promise<null> => {
    const row = this.progress(slug);
    const answer = await call('cancel_download', { slug });
    if (row && (row.paused || row.error || row.phase === 'queued')) {
      this.#resuming.delete(slug);
      announcer.say(`${row.name} cancelled.`);
    }
    return answer;
  };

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
