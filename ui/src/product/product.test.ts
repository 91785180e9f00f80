import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { ChannelBuild, DownloadEntry, InstallTarget, Product } from '../lib/types';
import { libraryStore } from '../state/library.svelte';
import { deferred, fake, settle } from '../test/fakeBridge';
import { installed, product, row, snapshot } from '../test/fixtures';
import { button, render } from '../test/render';
import JobProgress from './JobProgress.svelte';
import ProductActions from './ProductActions.svelte';
import {
  firstSentence,
  formatBytes,
  formatDate,
  formatDuration,
  formatTargetList,
  joinNames,
  productBlurb,
  productFacts,
  twoDigits,
} from './format';
import { jobView } from './job';
import formatSelection from '../../../tests/cases/format_selection.json';

function build(over: Partial<ChannelBuild> = {}): ChannelBuild {
  return {
    channel: 'stable',
    build_id: 'b-new',
    version: '2.0.0',
    notes: '',
    whats_new: '',
    total_size: 157_286_400,
    published_at: '2025-03-05T10:00:00Z',
    targets: ['VST3', 'CLAP', 'Support'],
    ...over,
  };
}

async function catalogue(list: Product[]) {
  fake.once('products', { ok: list });
  await libraryStore.refresh();
}

afterEach(() => {
  libraryStore.stop();
  libraryStore.snapshot = snapshot();
});

describe('status', () => {
  it.each([
    [
      'a failed row beats installed',
      product('p', { channels: [build()] }),
      { installed: [installed('p')], downloads: [row('p', { error: 'disk full', paused: true })] },
      'failed',
    ],
    [
      'a paused row',
      product('p', { channels: [build()] }),
      { installed: [installed('p')], downloads: [row('p', { paused: true })] },
      'paused',
    ],
    ['a queued row', product('p'), { downloads: [row('p', { phase: 'queued' })] }, 'busy'],
    ['an empty error is no error', product('p'), { downloads: [row('p', { error: '' })] }, 'busy'],
    [
      'installed with a newer head',
      product('p', { channels: [build()] }),
      { installed: [installed('p', { build_id: 'b-old' })] },
      'update',
    ],
    [
      'installed, not owned, newer head',
      product('p', { owned: false, channels: [build()] }),
      { installed: [installed('p', { build_id: 'b-old' })] },
      'update',
    ],
    [
      'installed on the head',
      product('p', { channels: [build()] }),
      { installed: [installed('p', { build_id: 'b-new' })] },
      'installed',
    ],
    [
      'installed, chosen channel has no build',
      product('p', { channels: [build()] }),
      {
        installed: [installed('p', { build_id: 'b-old' })],
        prefs: { p: { channel: 'beta' as const, targets: null } },
      },
      'installed',
    ],
    [
      'found on disk',
      product('p', { channels: [build()] }),
      { detected: { p: { version: '1.0', formats: ['VST3' as InstallTarget] } } },
      'found',
    ],
    ['owned with a head', product('p', { channels: [build()] }), {}, 'not_installed'],
    [
      'blocked',
      product('p', {
        incompatible: [{ channel: 'stable', version: '2.0', reason: 'Requires an x64 processor' }],
      }),
      {},
      'incompatible',
    ],
    ['no build at all', product('p'), {}, 'unavailable'],
    ['not owned', product('p', { owned: false, channels: [build()] }), {}, 'unowned'],
  ])('%s', async (_name, p, snap, expected) => {
    await catalogue([p]);
    libraryStore.snapshot = snapshot(snap);
    expect(libraryStore.status(libraryStore.product('p')!)).toBe(expected);
  });

  it('an installed placeholder is installed, and counts as an update only when owned', async () => {
    await catalogue([
      product('own', { channels: [build()] }),
      product('gone', { owned: false, channels: [build()] }),
    ]);
    libraryStore.snapshot = snapshot({
      installed: [
        installed('own', { build_id: 'x' }),
        installed('gone', { build_id: 'x' }),
        installed('relic'),
      ],
    });
    expect(libraryStore.status(libraryStore.product('relic')!)).toBe('installed');
    expect(libraryStore.updates.map((p) => p.slug)).toEqual(['own']);
  });
});

describe('formats', () => {
  // The table the launcher's own choice of formats runs too: both sides must agree.
  it.each(formatSelection.cases.map((c) => [c.what, c] as const))('%s', async (_what, c) => {
    const targets = (list: string[]) => list as InstallTarget[];
    await catalogue([
      product('p', {
        channels: [build({ targets: targets(c.build) })],
        default_targets: targets(c.defaults),
        required_targets: targets(c.required),
      }),
    ]);
    libraryStore.snapshot = snapshot({
      prefs: c.preferred ? { p: { channel: null, targets: targets(c.preferred) } } : {},
      installed: c.installed ? [installed('p', { targets: targets(c.installed) })] : [],
      detected: c.found.length ? { p: { version: null, formats: targets(c.found) } } : {},
    });
    expect(libraryStore.formats(libraryStore.product('p')!)).toEqual(c.expected);
  });

  it('a product with no build offers no formats', async () => {
    await catalogue([product('p', { required_targets: ['VST3'] })]);
    libraryStore.snapshot = snapshot({ prefs: { p: { channel: null, targets: ['VST3'] } } });
    expect(libraryStore.formats(libraryStore.product('p')!)).toEqual([]);
  });

  it('toggling appends a new format at the end and drops a chosen one', async () => {
    await catalogue([product('p', { channels: [build({ targets: ['VST3', 'CLAP', 'OBS'] })] })]);
    libraryStore.snapshot = snapshot({ prefs: { p: { channel: null, targets: ['CLAP'] } } });
    fake.always('set_targets', { ok: null });
    const p = libraryStore.product('p')!;
    await libraryStore.toggleFormat(p, 'VST3');
    await libraryStore.toggleFormat(p, 'CLAP');
    expect(fake.calls.slice(-2).map((c) => c.args)).toEqual([
      { slug: 'p', targets: ['CLAP', 'VST3'] },
      { slug: 'p', targets: [] },
    ]);
  });
});

describe('texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1_048_576, '1.0 MB'],
    [157_286_400, '150 MB'],
    [104_857_600 - 1, '100 MB'],
    [1024 ** 5 * 2, '2048 TB'],
  ])('formatBytes(%d) is %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [-30, '< 1 min'],
    [59, '< 1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3599, '1 h 0 min'],
    [3660, '1 h 1 min'],
    [7199, '2 h 0 min'],
    [7230, '2 h 1 min'],
  ])('formatDuration(%d) is %s', (s, text) => expect(formatDuration(s)).toBe(text));

  // The page's language, not the system's: an English page never shows Arabic-Indic digits
  // or a Hebrew order beside its own words.
  it.each([
    ['en', 'Mar 5, 2025'],
    ['de', '5. März 2025'],
    ['', 'Mar 5, 2025'],
  ])('formatDate writes a short date in the page language "%s"', (lang, text) => {
    const was = document.documentElement.lang;
    document.documentElement.lang = lang;
    try {
      expect(formatDate('2025-03-05T10:00:00Z')).toBe(text);
      expect(formatDate('not a date')).toBe('');
    } finally {
      document.documentElement.lang = was;
    }
  });

  it.each<[InstallTarget[], string]>([
    [['VST3', 'CLAP', 'Support'], 'VST3 · CLAP'],
    [['Support'], 'Data'],
    [['Applications', 'Components', 'OBS'], 'App · AU · OBS'],
  ])('formatTargetList(%j) is %s', (t, text) => expect(formatTargetList(t)).toBe(text));

  it.each([
    [
      'a head, free',
      product('p', { free: true }),
      build(),
      ['VST3', 'CLAP', 'Support'],
      undefined,
      undefined,
      'VST3 · CLAP · Windows · 150 MB · Free',
    ],
    [
      'blocked',
      product('p'),
      undefined,
      [],
      'Requires an x64 processor',
      undefined,
      'Requires an x64 processor · Windows',
    ],
    [
      'installed without a head',
      product('p'),
      undefined,
      ['Applications'],
      undefined,
      installed('p', { size: 2048 }),
      'Standalone app · Windows · 2.0 KB',
    ],
    ['owned, nothing', product('p'), undefined, [], undefined, undefined, 'Not yet on Windows'],
    [
      'not owned, nothing',
      product('p', { owned: false }),
      undefined,
      [],
      undefined,
      undefined,
      'Windows',
    ],
  ] as const)('productFacts: %s', (_n, p, head, targets, reason, inst, text) => {
    expect(productFacts(p, head, 'windows', [...targets] as InstallTarget[], reason, inst)).toBe(
      text,
    );
  });

  it.each([
    ['First one.  Second one.', 'First one.'],
    ['Version 1.5 is out! Really', 'Version 1.5 is out!'],
    ['  no mark\n at all ', 'no mark at all'],
    ['Why?', 'Why?'],
  ])('firstSentence(%j)', (text, expected) => expect(firstSentence(text)).toBe(expected));

  it.each([
    [{ tagline: ' A warm tape echo ', category: 'Delay' }, 'A warm tape echo'],
    [
      { tagline: 'delay', category: 'Delay ' },
      'Echoes. Lots of them.'.split(' ').slice(0, 1).join(' '),
    ],
    [{ tagline: '', category: 'Delay' }, 'Echoes.'],
  ])('productBlurb(%j)', (over, text) => {
    expect(productBlurb(product('p', { description: 'Echoes. Lots of them.', ...over }))).toBe(
      text,
    );
  });

  it('counts have two digits and names join with "and"', () => {
    expect([twoDigits(7), twoDigits(12), twoDigits(0)]).toEqual(['07', '12', '00']);
    expect([joinNames(['A']), joinNames(['A', 'B']), joinNames(['A', 'B', 'C'])]).toEqual([
      'A',
      'A and B',
      'A, B and C',
    ]);
  });
});

describe('job progress', () => {
  it.each([
    [
      'running',
      row('p', { done: 50, total: 200, bytes_per_sec: 1024 }),
      'run',
      'Downloading',
      '25%',
      '50 B / 200 B · 1.0 KB/s · < 1 min left',
    ],
    [
      'done past total',
      row('p', { done: 300, total: 200 }),
      'run',
      'Downloading',
      '100%',
      '300 B / 200 B',
    ],
    ['no size yet', row('p', { phase: 'installing', total: 0 }), 'wait', 'Installing', null, null],
    [
      'paused while queued',
      row('p', { phase: 'queued', paused: true }),
      'hold',
      'Paused',
      null,
      'Waiting for the current download',
    ],
    ['failed', row('p', { error: 'disk full', done: 10 }), 'fault', 'Failed', '10%', null],
    [
      // The helper waits for another account's run: the count it had is no progress to show.
      'waiting for another account',
      row('p', { phase: 'waiting', done: 10, total: 10 }),
      'wait',
      'Waiting',
      null,
      "waiting for another account's install on this computer",
    ],
    [
      'paused while waiting for another account',
      row('p', { phase: 'waiting', done: 10, total: 10, paused: true }),
      'hold',
      'Paused',
      null,
      "waiting for another account's install on this computer",
    ],
    [
      'verifying',
      row('p', { phase: 'verifying', done: 5, total: 10 }),
      'run',
      'Verifying files',
      '50%',
      null,
    ],
  ])('%s', (_n, r, state, heading, percent, line) => {
    const v = jobView(r);
    expect([v.state, v.heading, v.percent, v.line]).toEqual([state, heading, percent, line]);
    expect(v.fraction).toBeLessThanOrEqual(1);
  });
});

describe('job progress meter', () => {
  // A failed or paused job is named by what it came to, not by the phase it stopped in.
  it.each<[string, Partial<DownloadEntry>, string]>([
    ['running', { phase: 'installing' }, 'Installing Brinefold'],
    [
      'failed while queued',
      { phase: 'queued', error: 'stopped when you signed out' },
      'Failed Brinefold',
    ],
    ['paused while downloading', { paused: true }, 'Paused Brinefold'],
  ])('%s', (_n, over, name) => {
    const { target } = render(JobProgress, { progress: row('b', { name: 'Brinefold', ...over }) });
    expect(target.querySelector('[role="progressbar"]')!.getAttribute('aria-label')).toBe(name);
  });
});

describe('ProductActions', () => {
  const head = build();
  // Visible labels, and the names assistive technology hears (each names its product).
  it.each([
    ['busy', product('p', { channels: [head] }), { downloads: [row('p')] }, ['Pause'], ['Pause P']],
    [
      'paused',
      product('p', { channels: [head] }),
      { downloads: [row('p', { paused: true })] },
      ['Resume', 'Cancel'],
      ['Resume P', 'Cancel P'],
    ],
    [
      'failed',
      product('p', { channels: [head] }),
      { downloads: [row('p', { error: 'x' })] },
      ['Retry', 'Cancel'],
      ['Retry P', 'Cancel P'],
    ],
    [
      'update app',
      product('p', { kind: 'app', channels: [head] }),
      { installed: [installed('p', { kind: 'app', build_id: 'old' })] },
      ['Update'],
      ['Update P'],
    ],
    [
      'installed app',
      product('p', { kind: 'app', channels: [head] }),
      { installed: [installed('p', { build_id: 'b-new' })] },
      ['Launch'],
      ['Launch P'],
    ],
    [
      'installed plug-in',
      product('p', { channels: [head] }),
      { installed: [installed('p', { build_id: 'b-new' })] },
      [],
      [],
    ],
    // A repair is offered whatever else is due, until a job of the product starts.
    [
      'needs a repair',
      product('p', { kind: 'app', channels: [head] }),
      { installed: [installed('p', { build_id: 'old' })], needs_repair: ['p'] },
      ['Repair'],
      ['Repair P'],
    ],
    [
      'needs a repair, its job under way',
      product('p', { channels: [head] }),
      { installed: [installed('p')], downloads: [row('p')], needs_repair: ['p'] },
      ['Pause'],
      ['Pause P'],
    ],
    ['not installed', product('p', { channels: [head] }), {}, ['Install'], ['Install P']],
    [
      'found',
      product('p', { channels: [head] }),
      { detected: { p: { version: null, formats: [] } } },
      ['Add to Loomtide'],
      ['Add to Loomtide, P'],
    ],
    [
      'incompatible',
      product('p', {
        incompatible: [{ channel: 'stable', version: '1', reason: 'Requires an x64 processor' }],
      }),
      {},
      ['Requires an x64 processor'],
      ['Requires an x64 processor'],
    ],
    ['unavailable', product('p'), {}, ['Not yet on Windows'], ['Not yet on Windows']],
    ['unowned', product('p', { owned: false, channels: [head] }), {}, ['Buy'], ['Buy P']],
  ])('%s', async (_n, p, snap, labels, names) => {
    await catalogue([p]);
    libraryStore.snapshot = snapshot(snap);
    const { target } = render(ProductActions, { product: libraryStore.product('p')! });
    const buttons = [...target.querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent!.trim())).toEqual(labels);
    expect(buttons.map((b) => b.getAttribute('aria-label') ?? b.textContent!.trim())).toEqual(
      names,
    );
  });

  it.each([
    [
      { kind: 'app' as const },
      { installed: [installed('p', { version: '1.0.0', build_id: 'old' })] },
      ['Update to 2.0.0', 'Launch 1.0.0'],
      ['Update to 2.0.0, P', 'Launch 1.0.0, P'],
    ],
    [{ owned: false }, {}, ['Buy P'], ['Buy P']],
  ])('the hero form uses longer labels (%j)', async (over, snap, labels, names) => {
    await catalogue([product('p', { channels: [head], ...over })]);
    libraryStore.snapshot = snapshot(snap);
    const { target } = render(ProductActions, { product: libraryStore.product('p')!, hero: true });
    const buttons = [...target.querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent!.trim())).toEqual(labels);
    expect(buttons.map((b) => b.getAttribute('aria-label') ?? b.textContent!.trim())).toEqual(
      names,
    );
  });

  it('keeps the keyboard on the buttons when a new status replaces them', async () => {
    await catalogue([product('p', { channels: [head] })]);
    libraryStore.snapshot = snapshot();
    const { target } = render(ProductActions, { product: libraryStore.product('p')! });
    button(target, 'Install').focus();
    libraryStore.snapshot = snapshot({ downloads: [row('p')] });
    flushSync();
    expect(document.activeElement).toBe(button(target, 'Pause'));
  });

  // The pause's own snapshot comes before its answer: Resume is held until the answer, and
  // the keyboard waits on it (a second Enter resumes, it never cancels).
  it('after Pause by keyboard the focus lands on Resume, never on Cancel', async () => {
    await catalogue([product('p', { channels: [head] })]);
    libraryStore.snapshot = snapshot({ downloads: [row('p')] });
    const { target } = render(ProductActions, { product: libraryStore.product('p')! });
    const answer = deferred();
    fake.once('cancel_download', answer);
    button(target, 'Pause').focus();
    button(target, 'Pause').click();
    libraryStore.snapshot = snapshot({ downloads: [row('p', { paused: true })] });
    flushSync();
    const resume = button(target, 'Resume');
    expect(document.activeElement).toBe(resume);
    expect(resume.getAttribute('aria-disabled')).toBe('true');
    const actions = () => fake.calls.map((c) => c.cmd).filter((c) => c !== 'products');
    resume.click();
    expect(actions()).toEqual(['cancel_download']);

    answer.resolve(null);
    await settle();
    flushSync();
    expect(document.activeElement).toBe(resume);
    expect(resume.getAttribute('aria-disabled')).toBeNull();
    fake.once('install_product', { ok: null });
    resume.click();
    expect(actions()).toEqual(['cancel_download', 'install_product']);
  });

  it.each([
    ['daw_running', 'warning'],
    ['busy', 'danger'],
  ])('a rejection with %s shows a %s callout and frees the button', async (code, tone) => {
    await catalogue([product('p', { channels: [head] })]);
    libraryStore.snapshot = snapshot();
    const { target } = render(ProductActions, { product: libraryStore.product('p')! });
    fake.once('install_product', { err: { code, message: 'Close Ableton first.' } });
    target.querySelector('button')!.click();
    await settle();
    flushSync();
    const callout = target.querySelector('.callout')!;
    expect(callout.textContent!.trim()).toBe('Close Ableton first.');
    expect(callout.className).toContain(`tone-${tone}`);
    expect(target.querySelector('button')!.disabled).toBe(false);
  });
});
