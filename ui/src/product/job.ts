import type { DownloadEntry, JobPhase } from '../lib/types';
import { formatBytes, formatDuration } from './format';

export const phaseLabels: Record<JobPhase, string> = {
  queued: 'Queued',
  preparing: 'Preparing',
  downloading: 'Downloading',
  installing: 'Installing',
  verifying: 'Verifying files',
  waiting: 'Waiting',
};

/** Why a job in the waiting phase doesn't go on: the system's own words. */
export const waitingText = "waiting for another account's install on this computer";

/**
 * A failure's reason as it is read and shown at first: a chunk's 64-digit id says nothing to a
 * listener (the whole text stays in the details and the log).
 */
export function shortReason(error: string): string {
  return error
    .replace(/\bchunk [0-9a-f]{64}\b/g, 'a downloaded chunk')
    .replace(/\s*\b[0-9a-f]{64}\b/g, '');
}

export type MeterState = 'run' | 'wait' | 'hold' | 'fault';

/** done ÷ total held to 0..1 (`done` can run past `total`). */
export function fraction(row: DownloadEntry): number {
  if (!(row.total > 0)) return 0;
  return Math.min(1, Math.max(0, row.done / row.total));
}

/** What the progress block of a downloads row shows. */
export function jobView(row: DownloadEntry) {
  const f = fraction(row);
  const waiting =
    row.phase === 'preparing' ||
    row.phase === 'queued' ||
    row.phase === 'waiting' ||
    !(row.total > 0);
  const state: MeterState = row.error
    ? 'fault'
    : row.paused || row.phase === 'queued'
      ? 'hold'
      : waiting
        ? 'wait'
        : 'run';
  const phase = phaseLabels[row.phase] ?? row.phase;
  const heading = row.error ? 'Failed' : row.paused ? 'Paused' : phase;
  const percent = row.total > 0 && !waiting ? `${Math.floor(f * 100)}%` : null;
  let line: string | null = null;
  if (!row.error && row.phase === 'downloading' && row.total > 0 && !row.paused) {
    const parts = [`${formatBytes(row.done)} / ${formatBytes(row.total)}`];
    if (row.bytes_per_sec > 0) {
      parts.push(`${formatBytes(row.bytes_per_sec)}/s`);
      parts.push(`${formatDuration(Math.max(0, row.total - row.done) / row.bytes_per_sec)} left`);
    }
    line = parts.join(' · ');
  } else if (!row.error && row.phase === 'queued') {
    line = 'Waiting for the current download';
  } else if (!row.error && row.phase === 'waiting') {
    line = waitingText;
  }
  return { fraction: f, state, phase, heading, percent, line, error: row.error || null };
}
