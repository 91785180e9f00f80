import type {
  Channel,
  ChannelBuild,
  InstallFolders,
  InstallTarget,
  InstalledProduct,
  Platform,
  Product,
  WindowsInstall,
} from '../lib/types';
import { targetLabels } from './format';

export const channelDescriptions: Record<Channel, string> = {
  stable: 'Tested releases, for shows and sessions.',
  beta: 'Pre-release builds. Thanks for testing; they may be less stable.',
  internal: 'Staff builds, straight from development.',
};

/** The folders shown as install locations, by platform and target. */
export const defaultLocations: Record<Platform, Partial<Record<InstallTarget, string>>> = {
  windows: {
    Applications: '%LOCALAPPDATA%\\Programs\\Fernhollow Sound Guild',
    VST3: '%CommonProgramFiles%\\VST3',
    CLAP: '%CommonProgramFiles%\\CLAP',
    Support: '%ProgramData%\\FernhollowSoundGuild',
    OBS: '%ProgramData%\\obs-studio\\plugins',
  },
  macos: {
    Applications: '/Applications',
    VST3: '/Library/Audio/Plug-Ins/VST3',
    Components: '/Library/Audio/Plug-Ins/Components',
    CLAP: '/Library/Audio/Plug-Ins/CLAP',
    Support: '/Library/Application Support/FernhollowSoundGuild',
    OBS: '~/Library/Application Support/obs-studio/plugins',
  },
  linux: {},
};

/**
 * The folder a target installs to, as the user should read it: where this computer puts it when
 * the launcher says (`folders`), else the usual folder of the build's platform.
 */
export function locationFor(
  platform: Platform,
  target: InstallTarget,
  layout: WindowsInstall | undefined,
  folders?: InstallFolders,
): string | undefined {
  const appDir = layout?.app_dir;
  if (folders) {
    if (target !== 'Applications' || !layout) return ownEntry(folders.targets, target);
    // A layout puts the application in a folder of its own below its base; a layout without
    // one installs below the programs folder.
    const base = ownEntry(folders.app_dir_bases, appDir?.base ?? 'ProgramFiles');
    if (base === undefined || !appDir) return base;
    return `${base.replace(/\/+$/, '')}/${appDir.folder}`;
  }
  if (platform === 'windows' && target === 'Applications' && appDir) {
    const base = appDir.base === 'ProgramFiles' ? '%ProgramFiles%' : '%LOCALAPPDATA%\\Programs';
    return `${base}\\${appDir.folder.replaceAll('/', '\\')}`;
  }
  const table = ownEntry(defaultLocations, platform) ?? {};
  return ownEntry(table, target);
}

function ownEntry<K extends string, V>(table: Partial<Record<K, V>>, key: K): V | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

/** True when `path` lies inside `folder`. */
function inside(path: string, folder: string): boolean {
  const prefix = folder.endsWith('/') ? folder : `${folder}/`;
  return path.startsWith(prefix);
}

/**
 * Which target an installed path belongs to: the target whose folder on this computer holds it
 * (the deepest, when folders nest), else judged by the name of the folder that holds it.
 */
export function targetOfLocation(path: string, folders?: InstallFolders): InstallTarget {
  if (folders) {
    const places = [
      ...Object.entries(folders.targets),
      ...Object.values(folders.app_dir_bases).map((folder) => ['Applications', folder]),
    ] as Array<[InstallTarget, string | undefined]>;
    let best: [InstallTarget, string] | undefined;
    for (const [target, folder] of places)
      if (folder && inside(path, folder) && (!best || folder.length > best[1].length))
        best = [target, folder];
    if (best) return best[0];
  }
  const parts = path.split(/[/\\]/);
  const parent = parts.length >= 2 ? parts[parts.length - 2] : '';
  if (parent === 'VST3' || parent === 'Components' || parent === 'CLAP') return parent;
  if (parent === 'FernhollowSoundGuild' || parent === 'Support') return 'Support';
  if (parent === 'OBS' || (parent === 'plugins' && parts.slice(0, -2).includes('obs-studio')))
    return 'OBS';
  return 'Applications';
}

/** The last non-empty component of a path. */
export function fileName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

export type NotesBlock = { kind: 'paragraph'; text: string } | { kind: 'list'; items: string[] };

/** Release notes as paragraphs and lists: blank lines split blocks, "- " starts an item. */
export function parseNotes(text: string): NotesBlock[] {
  const blocks: NotesBlock[] = [];
  for (const block of text.split(/\n\s*\n/)) {
    const lines = block
      .split('\n')
      .map((l) => l.trim())
      .filter((l) => l !== '');
    const items = lines.filter((l) => l.startsWith('- ')).map((l) => l.slice(2));
    const plain = lines.filter((l) => !l.startsWith('- '));
    if (plain.length) blocks.push({ kind: 'paragraph', text: plain.join(' ') });
    if (items.length) blocks.push({ kind: 'list', items });
  }
  return blocks;
}

// Letters of the scripts written right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko and their
// presentation forms).
const RTL_LETTER = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc]/u;

/**
 * The direction of a text by its first strong letter, as `dir="auto"` finds it, for where the
 * direction must be known for certain: WebKit lays out a list item marked "auto" right to left
 * yet aligns its text to the left. "auto" when the text has no letter.
 */
export function textDirection(text: string): 'ltr' | 'rtl' | 'auto' {
  for (const ch of text) {
    if (RTL_LETTER.test(ch)) return 'rtl';
    if (/\p{L}/u.test(ch)) return 'ltr';
  }
  return 'auto';
}

/** Whether the product has anything on a channel, runnable here or not. */
export function channelExists(product: Product, channel: Channel): boolean {
  return (
    (product.channels ?? []).some((c) => c.channel === channel) ||
    (product.incompatible ?? []).some((c) => c.channel === channel)
  );
}

/** The channels the chooser offers: stable, the chosen one, and those with builds. */
export function offeredChannels(product: Product, chosen: Channel, staff: boolean): Channel[] {
  const all: Channel[] = staff ? ['stable', 'beta', 'internal'] : ['stable', 'beta'];
  return all.filter((c) => c === 'stable' || c === chosen || channelExists(product, c));
}

export function channelGone(product: Product, chosen: Channel): boolean {
  return chosen !== 'stable' && !channelExists(product, chosen);
}

/** The pictures of the gallery: the product's own, else its hero picture alone. */
export function shotsOf(product: Product): Array<{ url: string; caption: string; alt: string }> {
  if (product.gallery?.length) return product.gallery;
  return product.hero_url ? [{ url: product.hero_url, caption: '', alt: '' }] : [];
}

/** The note under the format switches. */
export function formatNote(opts: {
  name: string;
  headTargets: InstallTarget[];
  required: InstallTarget[];
  installed: boolean;
  found: boolean;
  computer: string;
}): string {
  const required = new Set(opts.required);
  const optional = opts.headTargets.filter((t) => !required.has(t));
  const first =
    optional.length === 0
      ? `Every format is part of ${opts.name}.`
      : opts.installed
        ? 'Switching a format adds or removes just its files.'
        : opts.found
          ? `Formats found on ${opts.computer} start switched on, so they're kept up to date.`
          : 'Switch on the formats you use. You can change this later.';
  // Only the required formats this build offers can be named.
  const always = opts.headTargets.filter((t) => required.has(t)).map((t) => targetLabels[t] ?? t);
  if (!always.length || !optional.length) return first;
  const verb = always.length > 1 ? 'install' : 'installs';
  return `${first} ${always.join(' and ')} always ${verb}.`;
}

export interface LocationRow {
  target: InstallTarget;
  files: string[];
}

/** Every target the head offers, then the files installed, each under the target it lies in. */
export function locationRows(
  head: ChannelBuild | undefined,
  installed: InstalledProduct | undefined,
  folders?: InstallFolders,
): LocationRow[] {
  const rows = new Map<InstallTarget, string[]>();
  for (const t of head?.targets ?? []) rows.set(t, []);
  for (const path of installed?.locations ?? []) {
    const target = targetOfLocation(path, folders);
    const files = rows.get(target) ?? [];
    files.push(fileName(path));
    rows.set(target, files);
  }
  return [...rows].map(([target, files]) => ({ target, files }));
}

/** Runs an action of the product page; a rejection becomes the page's error. */
export type PageAction = (action: () => Promise<unknown>) => Promise<void>;
