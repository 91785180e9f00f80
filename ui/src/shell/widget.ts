import type { DownloadEntry } from '../lib/types';
import type { MeterState } from '../product/job';

/** What the top bar's job widget shows for its row. */
export function widgetView(row: DownloadEntry) {
  const fraction = row.total > 0 ? Math.min(1, Math.max(0, row.done / row.total)) : 0;
  const measured = row.phase === 'downloading' && row.total > 0;
  const state: MeterState = row.error ? 'fault' : row.paused ? 'hold' : measured ? 'run' : 'wait';
  const text = row.error
    ? 'Failed'
    : row.paused
      ? 'Paused'
      : measured
        ? `${Math.floor(fraction * 100)}%`
        : row.phase;
  const word = row.paused ? 'paused' : row.error ? 'failed' : row.phase;
  return { fraction, state, text, tooltip: `${row.name}: ${word}` };
}
