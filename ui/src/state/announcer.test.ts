import { describe, expect, it } from 'vitest';
import type { DownloadEntry, InstalledProduct } from '../lib/types';
import { installed, row } from '../test/fixtures';
import { jobOutcomes } from './announcer.svelte';

const a = (over: Partial<DownloadEntry> = {}) => row('a', { name: 'Dune Reverb', ...over });
const b = (over: Partial<DownloadEntry> = {}) => row('b', { name: 'Tandrel', ...over });

describe('what a job came to, one line each', () => {
  it.each<[string, DownloadEntry[], DownloadEntry[], string[]]>([
    ['queued: nothing yet', [], [a({ phase: 'queued' })], []],
    [
      'a queued job that starts',
      [a({ phase: 'queued' })],
      [a({ phase: 'preparing' })],
      ['Dune Reverb started.'],
    ],
    ['a job seen first already running', [], [a()], ['Dune Reverb started.']],
    ['progress within a phase', [a({ done: 10 })], [a({ done: 90, bytes_per_sec: 5 })], []],
    ['a new phase of the same job', [a({ phase: 'verifying' })], [a({ phase: 'installing' })], []],
    ['a running row that goes: success', [a()], [], ['Dune Reverb finished.']],
    ['a queued row that goes: taken out', [a({ phase: 'queued' })], [], []],
    [
      'a paused or failed row that goes: taken out',
      [a({ paused: true }), b({ error: 'down' })],
      [],
      [],
    ],
    [
      'a failure',
      [a()],
      [a({ error: 'Not enough space' })],
      ['Dune Reverb failed: Not enough space'],
    ],
    ['the same failure again says nothing', [a({ error: 'down' })], [a({ error: 'down' })], []],
    ['a pause', [a()], [a({ paused: true })], ['Dune Reverb paused.']],
    [
      'a retried job starts again',
      [a({ error: 'down' })],
      [a({ phase: 'preparing' })],
      ['Dune Reverb started.'],
    ],
    [
      'one ends as the next starts: in that order',
      [a(), b({ phase: 'queued' })],
      [b({ phase: 'preparing' })],
      ['Dune Reverb finished.', 'Tandrel started.'],
    ],
  ])('%s', (_, before, after, lines) => {
    expect(jobOutcomes({ downloads: before }, { downloads: after })).toEqual(lines);
  });
});

describe('a job whose rows a busy page never saw', () => {
  const dune = (over: Partial<InstalledProduct> = {}) =>
    installed('a', { name: 'Dune Reverb', ...over });
  const later = { build_id: '00000000-0000-4000-8000-000000000002', installed_at: 1_800_000_000 };
  it.each<
    [string, [DownloadEntry[], InstalledProduct[]], [DownloadEntry[], InstalledProduct[]], string[]]
  >([
    [
      'an install that started and ended unseen',
      [[], []],
      [[], [dune()]],
      ['Dune Reverb finished.'],
    ],
    ['an update that did', [[], [dune()]], [[], [dune(later)]], ['Dune Reverb finished.']],
    [
      'a queued one that ran unseen',
      [[a({ phase: 'queued' })], [dune()]],
      [[], [dune(later)]],
      ['Dune Reverb finished.'],
    ],
    ['a seen job is told once', [[a()], []], [[], [dune()]], ['Dune Reverb finished.']],
    [
      'a record written while its job still runs',
      [[a()], []],
      [[a({ phase: 'verifying' })], [dune()]],
      [],
    ],
    [
      'a failure after its record changed',
      [[a()], [dune()]],
      [[a({ error: 'down' })], [dune(later)]],
      ['Dune Reverb failed: down'],
    ],
    ['nothing changed', [[], [dune()]], [[], [dune()]], []],
    ['an uninstall is told by its own panel', [[], [dune()]], [[], []], []],
  ])('%s', (_, [rowsBefore, was], [rowsAfter, now], lines) => {
    expect(
      jobOutcomes(
        { downloads: rowsBefore, installed: was },
        { downloads: rowsAfter, installed: now },
      ),
    ).toEqual(lines);
  });

  it('compares rows alone where the views may be of two accounts', () => {
    expect(jobOutcomes({ downloads: [] }, { downloads: [], installed: [dune()] })).toEqual([]);
  });
});
