import type { DownloadEntry, JobEvent, VerifyFound } from '../lib/types';
import { shortReason } from '../product/job';

/** A row that is working: neither waiting in the queue, paused nor failed. */
const running = (r: DownloadEntry) => r.phase !== 'queued' && !r.paused && !r.error;

const files = (n: number) => (n === 1 ? '1 file' : `${n} files`);

/** What a verify found, in words: "all 5 files intact", "1 damaged file repaired". */
export function verifyResult(found: VerifyFound): string {
  if (found.damaged > 0) {
    const repaired = `${found.damaged} damaged ${found.damaged === 1 ? 'file' : 'files'} repaired`;
    return found.shell ? `${repaired}, shortcuts restored` : repaired;
  }
  if (found.shell) return 'missing shortcuts restored';
  if (found.checked === null) return 'every file checked against the release';
  if (found.checked === 0) return 'no files to check';
  return found.checked === 1 ? 'its 1 file intact' : `all ${files(found.checked)} intact`;
}

/**
 * The line the launcher's word on a job is read as; `resumed`: the job carries on one the user
 * paused.
 */
export function jobLine(job: JobEvent, resumed = false): string {
  switch (job.outcome) {
    case 'started':
      return resumed ? `${job.name} resumed.` : `${job.name} started.`;
    case 'finished':
      return job.verify
        ? `${job.name} verified: ${verifyResult(job.verify)}.`
        : `${job.name} finished.`;
    case 'paused':
      return `${job.name} paused.`;
    case 'failed':
      return `${job.name} failed: ${shortReason(job.error ?? '')}`;
  }
}

/**
 * What became of the jobs between two views of their rows, one line each: a job that finished,
 * failed, paused or started. The launcher tells each job as it goes; this serves where no frame
 * listened in between (a sign-out and the next sign-in), and progress within a phase says
 * nothing.
 */
export function jobOutcomes(before: DownloadEntry[], after: DownloadEntry[]): string[] {
  const was = new Map(before.map((r) => [r.slug, r]));
  const lines: string[] = [];
  // The runner removes a row only when its job succeeded; a removed queued, paused or failed
  // row was taken out by the user.
  const still = new Set(after.map((r) => r.slug));
  for (const r of before) if (!still.has(r.slug) && running(r)) lines.push(`${r.name} finished.`);
  for (const r of after) {
    const prev = was.get(r.slug);
    if (r.error) {
      if (prev?.error !== r.error) lines.push(`${r.name} failed: ${shortReason(r.error)}`);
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
