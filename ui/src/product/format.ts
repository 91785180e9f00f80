import type {
  ChannelBuild,
  InstallTarget,
  InstalledProduct,
  Platform,
  Product,
} from '../lib/types';
import { systemLabel } from '../state/labels';

export const targetLabels: Record<InstallTarget, string> = {
  Applications: 'Standalone app',
  VST3: 'VST3',
  Components: 'AU',
  CLAP: 'CLAP',
  Support: 'Support files',
  OBS: 'OBS plug-in',
};

export const targetShortLabels: Record<InstallTarget, string> = {
  Applications: 'App',
  VST3: 'VST3',
  Components: 'AU',
  CLAP: 'CLAP',
  Support: 'Data',
  OBS: 'OBS',
};

/**
 * A format switch's name: its drawn label first, as speech input matches it ("click Data"),
 * then the long label when that says more ("Data (Support files)").
 */
export function switchName(target: InstallTarget): string {
  const short = targetShortLabels[target];
  const long = targetLabels[target];
  return long.startsWith(short) ? long : `${short} (${long})`;
}

export const alreadyInstalledHint =
  "Already installed. Loomtide checks the installed files and downloads only what's different.";

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** A byte count in steps of 1024, one decimal below 100. */
export function formatBytes(n: number): string {
  if (!(n >= 1024)) return `${Math.max(0, Math.floor(n || 0))} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // 99.96 rounds to 100.0 at one decimal: from there on it is written whole.
  const text = value.toFixed(1);
  return `${Number(text) >= 100 ? Math.round(value) : text} ${UNITS[unit]}`;
}

/** Time left, never negative. Rounded to whole minutes first, so no part reads 60. */
export function formatDuration(seconds: number): string {
  if (!(seconds >= 60)) return '< 1 min';
  const total = Math.round(seconds / 60);
  const hours = Math.floor(total / 60);
  const minutes = total % 60;
  return hours > 0 ? `${hours} h ${minutes} min` : `${minutes} min`;
}

/** The page's language ("en"): what it shows is written in it, whatever the system's is. */
function pageLanguage(): string {
  return (typeof document !== 'undefined' && document.documentElement.lang) || 'en';
}

/** A date as the page's language writes it (not the system's: its digits and order differ). */
export function formatDate(rfc3339: string): string {
  const date = new Date(rfc3339);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(pageLanguage(), {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
  });
}

export function formatTargetList(targets: InstallTarget[]): string {
  const visible = targets.filter((t) => t !== 'Support');
  return (visible.length ? visible : targets).map((t) => targetShortLabels[t] ?? t).join(' · ');
}

export function versionText(version: string | null | undefined): string {
  return version ? version : 'Version unknown';
}

export function productFacts(
  product: Product,
  head: ChannelBuild | undefined,
  platform: Platform,
  targets: InstallTarget[],
  blockedReason: string | undefined,
  installed: InstalledProduct | undefined,
): string {
  const platformLabel = systemLabel(platform);
  const labels = targets.filter((t) => t !== 'Support').map((t) => targetLabels[t] ?? t);
  if (head) {
    const parts = [...labels, platformLabel, formatBytes(head.total_size)];
    if (product.free) parts.push('Free');
    return parts.join(' · ');
  }
  if (blockedReason) return `${blockedReason} · ${platformLabel}`;
  if (installed) return [...labels, platformLabel, formatBytes(installed.size)].join(' · ');
  if (product.owned) return `Not yet on ${platformLabel}`;
  return platformLabel;
}

/** The first sentence of a text, its white space folded. */
export function firstSentence(text: string): string {
  const folded = text.replace(/\s+/g, ' ').trim();
  const m = /[.!?](?=\s|$)/.exec(folded);
  return m ? folded.slice(0, m.index + 1) : folded;
}

/** A product's one-line text: its tagline, unless that only repeats the category. */
export function productBlurb(product: Product): string {
  const tagline = (product.tagline ?? '').trim();
  const category = (product.category ?? '').trim();
  if (tagline && tagline.toLowerCase() !== category.toLowerCase()) return tagline;
  return firstSentence(product.description ?? '');
}

/** A count with at least two digits. */
export function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

/** "a", "a and b", "a, b and c". */
export function joinNames(names: string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}
