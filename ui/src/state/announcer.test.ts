import { describe, expect, it } from 'vitest';
import type { DownloadEntry, JobEvent } from '../lib/types';
import { row } from '../test/fixtures';
import { jobLine, jobOutcomes } from './announcer.svelte';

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
    expect(jobOutcomes(before, after)).toEqual(lines);
  });
});

describe("the launcher's word on a job", () => {
  it.each<[JobEvent['outcome'], string | null, string]>([
    ['started', null, 'Dune Reverb started.'],
    ['finished', null, 'Dune Reverb finished.'],
    ['paused', null, 'Dune Reverb paused.'],
    ['failed', 'Not enough space', 'Dune Reverb failed: Not enough space'],
  ])('%s', (outcome, error, line) => {
    expect(jobLine({ slug: 'a', name: 'Dune Reverb', outcome, error })).toBe(line);
  });

  const id = 'ab'.repeat(32);
  it.each<[string, Partial<JobEvent>, string]>([
    ['a resumed job', { outcome: 'started' }, 'Dune Reverb resumed.'],
    [
      'a failure over a chunk: no 64-digit id read out',
      { outcome: 'failed', error: `chunk ${id} is corrupt or was sealed with a different key` },
      'Dune Reverb failed: a downloaded chunk is corrupt or was sealed with a different key',
    ],
    [
      'an intact verify',
      { outcome: 'finished', verify: { checked: 5, damaged: 0, shell: false } },
      'Dune Reverb verified: all 5 files intact.',
    ],
    [
      'a verify of one file',
      { outcome: 'finished', verify: { checked: 1, damaged: 0, shell: false } },
      'Dune Reverb verified: its 1 file intact.',
    ],
    [
      'a verify that repaired a file',
      { outcome: 'finished', verify: { checked: 5, damaged: 1, shell: false } },
      'Dune Reverb verified: 1 damaged file repaired.',
    ],
    [
      'a repair carried on after a pause',
      { outcome: 'finished', verify: { checked: null, damaged: 3, shell: true } },
      'Dune Reverb verified: 3 damaged files repaired, shortcuts restored.',
    ],
    [
      'a verify that put back a shortcut',
      { outcome: 'finished', verify: { checked: 5, damaged: 0, shell: true } },
      'Dune Reverb verified: missing shortcuts restored.',
    ],
    [
      'a verify without a record to go by',
      { outcome: 'finished', verify: { checked: null, damaged: 0, shell: false } },
      'Dune Reverb verified: every file checked against the release.',
    ],
  ])('%s', (_, over, line) => {
    const job: JobEvent = { slug: 'a', name: 'Dune Reverb', outcome: 'started', error: null };
    expect(jobLine({ ...job, ...over }, over.outcome === 'started')).toBe(line);
  });
});
