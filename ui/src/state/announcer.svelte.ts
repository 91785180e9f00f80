import type { DownloadEntry, InstalledProduct } from '../lib/types';

/** A row that is working: neither waiting in the queue, paused nor failed. */
const running = (r: DownloadEntry) => r.phase !== 'queued' && !r.paused && !r.error;

/** The part of a library snapshot that tells what became of the jobs. */
export interface JobView {
  downloads: DownloadEntry[];
  /** Left out where the two views may be of different accounts. */
  installed?: InstalledProduct[];
}

/**
 * What changed in the jobs from one view of the library to the next, one line each: a job that
 * started, finished, failed or paused. Progress within a phase says nothing.
 */
export function jobOutcomes(before: JobView, after: JobView): string[] {
  const was = new Map(before.downloads.map((r) => [r.slug, r]));
  const lines: string[] = [];
  // The runner removes a row only when its job succeeded; a removed queued, paused or failed
  // row was taken out by the user.
  const still = new Set(after.downloads.map((r) => r.slug));
  const told = new Set<string>();
  for (const r of before.downloads)
    if (!still.has(r.slug) && running(r)) {
      lines.push(`${r.name} finished.`);
      told.add(r.slug);
    }
  // Views of a busy page are merged: a job can start and end between two of them, so its row is
  // never seen. A record that changed with no job left on the product is such a job's success.
  if (before.installed && after.installed) {
    const record = new Map(before.installed.map((p) => [p.slug, p]));
    for (const p of after.installed) {
      const prev = record.get(p.slug);
      const changed = !prev || prev.build_id !== p.build_id || prev.installed_at !== p.installed_at;
      if (changed && !told.has(p.slug) && !still.has(p.slug)) lines.push(`${p.name} finished.`);
    }
  }
  for (const r of after.downloads) {
    const prev = was.get(r.slug);
    if (r.error) {
      if (prev?.error !== r.error) lines.push(`${r.name} failed: ${r.error}`);
    } else if (r.paused) {
      if (!prev?.paused) lines.push(`${r.name} paused.`);
    } else if (running(r) && !(prev && running(prev))) {
      lines.push(`${r.name} started.`);
    }
  }
  return lines;
}

/** How many lines of earlier batches stay in the region; they have been read. */
const KEPT = 4;

/**
 * Lines for screen readers, read out politely in their order. Each line is a node of its own,
 * so the same line twice in a row is read twice.
 */
class Announcer {
  lines = $state.raw<Array<{ id: number; text: string }>>([]);
  #next = 0;

  say(...texts: string[]): void {
    if (texts.length === 0) return;
    const added = texts.map((text) => ({ id: this.#next++, text }));
    this.lines = [...this.lines.slice(-KEPT), ...added];
  }

  clear(): void {
    this.lines = [];
  }
}

export const announcer = new Announcer();
