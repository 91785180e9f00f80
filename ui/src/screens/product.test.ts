import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type {
  Channel,
  ChannelBuild,
  InstallFolders,
  InstallTarget,
  Product,
  WindowsInstall,
} from '../lib/types';
import { announcer } from '../state/announcer.svelte';
import { libraryStore } from '../state/library.svelte';
import { navigation } from '../state/navigation.svelte';
import { session } from '../state/session.svelte';
import { deferred, fake, settle } from '../test/fakeBridge';
import { ada, bob, build, installed, linuxFolders, product, row, snapshot } from '../test/fixtures';
import { button, render, repeatedDescriptions } from '../test/render';
import ProductCard from '../product/ProductCard.svelte';
import ProductPage from './ProductPage.svelte';
import {
  fileName,
  formatNote,
  locationFor,
  locationRows,
  offeredChannels,
  channelGone,
  parseNotes,
  textDirection,
  shotsOf,
  targetOfLocation,
} from '../product/page';

describe('the direction of a note', () => {
  it.each<[string, string, ReturnType<typeof textDirection>]>([
    ['Hebrew', 'תיקון של דליפת זיכרון', 'rtl'],
    ['Arabic after digits and a mark', '2.0: إصلاح', 'rtl'],
    ['English with Hebrew later', 'Fixes for קלפליין', 'ltr'],
    ['CJK', '修正しました', 'ltr'],
    ['no letter', '1.2.3 — 4', 'auto'],
  ])('%s', (_, text, dir) => expect(textDirection(text)).toBe(dir));
});

describe('parseNotes', () => {
  it.each<[string, string, ReturnType<typeof parseNotes>]>([
    ['empty', '', []],
    ['only blank lines', '\n  \n\t\n', []],
    [
      'one paragraph, lines joined',
      'Faster start.\n  Less memory.  ',
      [{ kind: 'paragraph', text: 'Faster start. Less memory.' }],
    ],
    [
      'blocks at blank lines holding white space',
      'Intro\n \t\n- one\n-  two\n\nOutro',
      [
        { kind: 'paragraph', text: 'Intro' },
        { kind: 'list', items: ['one', ' two'] },
        { kind: 'paragraph', text: 'Outro' },
      ],
    ],
    [
      'the paragraph comes first even when items lead',
      '- fixed a crash\nAlso:\n- new presets',
      [
        { kind: 'paragraph', text: 'Also:' },
        { kind: 'list', items: ['fixed a crash', 'new presets'] },
      ],
    ],
    [
      'a hyphen without a space is plain text',
      '-no\n—dash',
      [{ kind: 'paragraph', text: '-no —dash' }],
    ],
    [
      'Windows line ends',
      'A\r\n\r\n- b\r\n',
      [
        { kind: 'paragraph', text: 'A' },
        { kind: 'list', items: ['b'] },
      ],
    ],
  ])('%s', (_name, text, blocks) => expect(parseNotes(text)).toEqual(blocks));
});

describe('install locations', () => {
  it.each<[string, InstallTarget]>([
    ['C:\\Program Files\\Common Files\\VST3\\Brisk.vst3', 'VST3'],
    ['/Library/Audio/Plug-Ins/Components/Brisk.component', 'Components'],
    ['C:/Program Files/Common Files/CLAP/Brisk.clap', 'CLAP'],
    ['C:\\ProgramData\\FernhollowSoundGuild\\Brisk', 'Support'],
    ['/opt/Support/presets', 'Support'],
    ['C:\\ProgramData\\obs-studio\\plugins\\brisk', 'OBS'],
    ['/home/a/OBS/brisk.so', 'OBS'],
    ['/srv/plugins/brisk', 'Applications'],
    ['C:\\Users\\a\\AppData\\Local\\Programs\\Fernhollow Sound Guild\\Tandrel', 'Applications'],
    ['Brisk.vst3', 'Applications'],
    ['', 'Applications'],
    ['VST3\\', 'VST3'],
  ])('targetOfLocation(%j) is %s', (path, target) => expect(targetOfLocation(path)).toBe(target));

  it.each([
    ['C:\\a\\b\\Tandrel.exe', 'Tandrel.exe'],
    ['/opt/x/Brisk.vst3/', 'Brisk.vst3'],
    ['plain', 'plain'],
    ['//', '//'],
  ])('fileName(%j) is %j', (path, name) => expect(fileName(path)).toBe(name));

  const program: WindowsInstall = {
    app_dir: { base: 'ProgramFiles', folder: 'Fernhollow/Tandrel' },
    shortcuts: [],
  };
  const local: WindowsInstall = {
    app_dir: { base: 'LocalAppDataPrograms', folder: 'Fernhollow/Tandrel' },
    shortcuts: [],
  };
  it.each<[string, Parameters<typeof locationFor>, string | undefined]>([
    [
      'Program Files base',
      ['windows', 'Applications', program],
      '%ProgramFiles%\\Fernhollow\\Tandrel',
    ],
    [
      'per-user base',
      ['windows', 'Applications', local],
      '%LOCALAPPDATA%\\Programs\\Fernhollow\\Tandrel',
    ],
    [
      'no app folder: the default',
      ['windows', 'Applications', { shortcuts: [] }],
      '%LOCALAPPDATA%\\Programs\\Fernhollow Sound Guild',
    ],
    [
      'app folder only matters for the app',
      ['windows', 'VST3', program],
      '%CommonProgramFiles%\\VST3',
    ],
    ['no AU on Windows', ['windows', 'Components', undefined], undefined],
    ['macOS ignores the Windows layout', ['macos', 'Applications', program], '/Applications'],
    ['macOS OBS', ['macos', 'OBS', undefined], '~/Library/Application Support/obs-studio/plugins'],
    ['nothing on Linux', ['linux', 'VST3', undefined], undefined],
  ])('locationFor: %s', (_name, args, text) => expect(locationFor(...args)).toBe(text));

  // What the launcher on this desktop says: FHS and XDG folders, lower-case plug-in folders.
  const linux = linuxFolders;
  it.each<[string, Parameters<typeof locationFor>, string | undefined]>([
    [
      'an app folder under /opt',
      ['windows', 'Applications', program, linux],
      '/opt/Fernhollow/Tandrel',
    ],
    [
      'an app folder in the home',
      ['windows', 'Applications', local, linux],
      '/home/ada/.local/share/Programs/Fernhollow/Tandrel',
    ],
    [
      'a layout without an app folder: the programs folder',
      ['windows', 'Applications', { shortcuts: [] }, linux],
      '/opt',
    ],
    [
      'no layout: the maker folder',
      ['windows', 'Applications', undefined, linux],
      '/home/ada/.local/share/Programs/Fernhollow Sound Guild',
    ],
    [
      'a plug-in folder, whatever the layout',
      ['windows', 'VST3', program, linux],
      '/usr/local/lib/vst3',
    ],
    ['support files', ['windows', 'Support', undefined, linux], '/var/lib/FernhollowSoundGuild'],
    ['no AU folder here', ['windows', 'Components', undefined, linux], undefined],
    [
      'no folders known at all',
      ['windows', 'VST3', undefined, { targets: {}, app_dir_bases: {} }],
      undefined,
    ],
  ])('locationFor on Linux: %s', (_name, args, text) => expect(locationFor(...args)).toBe(text));

  it.each<[string, InstallTarget]>([
    ['/usr/local/lib/vst3/Brisk.vst3', 'VST3'],
    ['/usr/local/lib/clap/Brisk.clap', 'CLAP'],
    ['/usr/local/lib/obs-plugins/brisk', 'OBS'],
    ['/var/lib/FernhollowSoundGuild/Brisk', 'Support'],
    ['/opt/Tandrel', 'Applications'],
    ['/home/ada/.local/share/Programs/Fernhollow Sound Guild/Tandrel', 'Applications'],
    // Not in a folder of this computer's: judged by name as before.
    ['/sandbox/CLAP/Brisk.clap', 'CLAP'],
    ['/usr/local/lib/vst3-old/Brisk.vst3', 'Applications'],
  ])('targetOfLocation(%j) on Linux is %s', (path, target) =>
    expect(targetOfLocation(path, linux)).toBe(target),
  );

  it('rows: head targets first, then installed files under their targets, extra targets at the end', () => {
    const rows = locationRows(
      build({ targets: ['VST3', 'CLAP'] }),
      installed('p', {
        locations: [
          'C:\\Common\\CLAP\\Brisk.clap',
          'C:\\ProgramData\\obs-studio\\plugins\\brisk',
          'C:\\Common\\VST3\\Brisk.vst3',
          'C:\\ProgramData\\obs-studio\\plugins\\brisk-data',
        ],
      }),
    );
    expect(rows).toEqual([
      { target: 'VST3', files: ['Brisk.vst3'] },
      { target: 'CLAP', files: ['Brisk.clap'] },
      { target: 'OBS', files: ['brisk', 'brisk-data'] },
    ]);
    expect(locationRows(undefined, undefined)).toEqual([]);
  });
});

describe('channels', () => {
  const stableOnly = product('p', { channels: [build()] });
  const withBeta = product('p', { channels: [build(), build({ channel: 'beta' })] });
  const internalBlocked = product('p', {
    channels: [build()],
    incompatible: [{ channel: 'internal', version: '3.0', reason: 'Requires an ARM processor' }],
  });
  it.each<[string, Product, Channel, boolean, Channel[]]>([
    ['not staff, stable only', stableOnly, 'stable', false, ['stable']],
    ['not staff, with beta', withBeta, 'stable', false, ['stable', 'beta']],
    ['staff, no internal build', withBeta, 'stable', true, ['stable', 'beta']],
    [
      'staff, an internal build that cannot run here still exists',
      internalBlocked,
      'stable',
      true,
      ['stable', 'internal'],
    ],
    ['staff, internal chosen but gone', stableOnly, 'internal', true, ['stable', 'internal']],
    ['not staff never sees internal, even chosen', stableOnly, 'internal', false, ['stable']],
    ['beta chosen but gone', stableOnly, 'beta', false, ['stable', 'beta']],
  ])('%s', (_name, p, chosen, staff, offered) =>
    expect(offeredChannels(p, chosen, staff)).toEqual(offered),
  );

  it.each<[Product, Channel, boolean]>([
    [stableOnly, 'stable', false],
    [stableOnly, 'beta', true],
    [withBeta, 'beta', false],
    [internalBlocked, 'internal', false],
  ])('gone: %#', (p, chosen, gone) => expect(channelGone(p, chosen)).toBe(gone));

  it('shots: the gallery, else the hero picture alone, else none', () => {
    const g = [{ url: 'a.png', caption: 'A', alt: 'a' }];
    expect(shotsOf(product('p', { gallery: g, hero_url: 'h.png' }))).toEqual(g);
    expect(shotsOf(product('p', { hero_url: 'h.png' }))).toEqual([
      { url: 'h.png', caption: '', alt: '' },
    ]);
    expect(shotsOf(product('p'))).toEqual([]);
  });
});

describe('format note', () => {
  const base = { name: 'Brisk', installed: false, found: false, computer: 'this PC' };
  it.each<[string, Partial<Parameters<typeof formatNote>[0]>, string]>([
    [
      'all required',
      { headTargets: ['VST3', 'Support'], required: ['VST3', 'Support'] },
      'Every format is part of Brisk.',
    ],
    [
      'installed',
      { headTargets: ['VST3', 'CLAP'], required: [], installed: true },
      'Switching a format adds or removes just its files.',
    ],
    [
      'found',
      { headTargets: ['VST3', 'CLAP'], required: [], found: true },
      "Formats found on this PC start switched on, so they're kept up to date.",
    ],
    [
      'fresh',
      { headTargets: ['VST3', 'CLAP'], required: [] },
      'Switch on the formats you use. You can change this later.',
    ],
    [
      'one required names it, singular',
      { headTargets: ['VST3', 'CLAP', 'Support'], required: ['Support'] },
      'Switch on the formats you use. You can change this later. Support files always installs.',
    ],
    [
      'two required in head order, plural',
      {
        headTargets: ['Applications', 'VST3', 'Support'],
        required: ['Support', 'Applications'],
        installed: true,
      },
      'Switching a format adds or removes just its files. Standalone app and Support files always install.',
    ],
    [
      'a required target the head lacks is not named',
      { headTargets: ['VST3', 'CLAP'], required: ['OBS'] },
      'Switch on the formats you use. You can change this later.',
    ],
  ])('%s', (_name, over, text) =>
    expect(formatNote({ ...base, headTargets: [], required: [], ...over })).toBe(text),
  );
});

describe('catalogue texts in another script', () => {
  afterEach(() => {
    libraryStore.stop();
    libraryStore.snapshot = snapshot();
  });

  // Arabic with Latin words and numbers: each text takes its direction from its own content,
  // and a name inside one of our sentences keeps its order apart from the sentence's.
  it('take their direction from their content on the card and the page', async () => {
    const shots = ['الخالط 3', 'المشاهد 2'].map((caption) => ({ url: '', caption, alt: '' }));
    const p = product('p', {
      name: 'ريفيرب Dune 2',
      tagline: 'صدى للمسرح، 24 بت',
      description: 'ريفيرب Dune يعمل في VST3 و CLAP.',
      category: 'مؤثرات',
      gallery: shots,
      channels: [build({ whats_new: 'فقرة VST3 2.0\n- ميزة جديدة 2' })],
    });
    session.user = ada;
    fake.once('products', { ok: [p] });
    await libraryStore.refresh();
    libraryStore.snapshot = snapshot({ installed: [installed('p', { build_id: 'b-2' })] });
    const page = render(ProductPage, { slug: 'p' }).target;
    const card = render(ProductCard, { product: libraryStore.product('p')! }).target;
    const dirs = (root: HTMLElement, selectors: string[]) =>
      selectors.map((sel) => [sel, root.querySelector(sel)?.getAttribute('dir')]);
    const auto = (selectors: string[]) => selectors.map((sel) => [sel, 'auto']);
    const onPage = ['.text .eyebrow', 'h1', '.blurb', '.description', '.caption'];
    expect(dirs(page, [...onPage, '.release-notes p'])).toEqual(
      auto([...onPage, '.release-notes p']),
    );
    // A list item's direction is set outright: its text aligns with its bullet in WebKit too.
    expect(dirs(page, ['.release-notes li'])).toEqual([['.release-notes li', 'rtl']]);
    expect(dirs(card, ['.category', '.name', '.blurb'])).toEqual(
      auto(['.category', '.name', '.blurb']),
    );

    button(page, 'Uninstall').click();
    flushSync();
    expect(page.querySelector('[data-testid="uninstall-row"] .row-title bdi')!.textContent).toBe(
      'ريفيرب Dune 2',
    );
  });
});

/** Presses a button as the keyboard does (focus, then press) and lets its answer settle. */
async function pressKey(root: HTMLElement, label: string): Promise<void> {
  button(root, label).focus();
  button(root, label).click();
  await settle();
  flushSync();
}

describe('product page', () => {
  afterEach(() => {
    libraryStore.stop();
    libraryStore.snapshot = snapshot();
    navigation.route = 'home';
  });

  async function page(list: Product[], snap: Parameters<typeof snapshot>[0] = {}, user = ada) {
    session.user = user;
    fake.once('products', { ok: list });
    await libraryStore.refresh();
    libraryStore.snapshot = snapshot(snap);
    const { target } = render(ProductPage, { slug: 'p' });
    const text = (sel: string) =>
      [...target.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
    return { target, text };
  }

  it('a slug missing from the catalogue: "Product not found" and a way home', async () => {
    const { target, text } = await page([product('other')]);
    expect(text('.empty .title')).toEqual(['Product not found']);
    navigation.route = 'product:p';
    button(target, 'Back to library').click();
    expect(navigation.route).toBe('home');
  });

  it('a beta that is gone: the warning, only the stable fallback, and no available version', async () => {
    const { target, text } = await page([product('p', { channels: [build()] })], {
      installed: [installed('p', { channel: 'beta', build_id: 'b-1' })],
      prefs: { p: { channel: 'beta', targets: null } },
    });
    expect(text('[role="radio"]')).toEqual(['Stable', 'Beta']);
    expect(target.querySelector('[role="radio"][aria-checked="true"]')!.textContent).toBe('Beta');
    expect(text('.channel-text.gone')).toEqual([
      "There's no Beta build right now. Switch to Stable to keep getting updates.",
    ]);
    const stats = text('.stats-box .stat');
    expect(stats).toContain('Available —');
    expect(text('.notes .quiet')).toEqual([
      'Nothing is published for this computer yet. It shows up here when it is.',
    ]);
  });

  it('choosing a channel sends it and changes nothing until the snapshot says so', async () => {
    const { target } = await page([
      product('p', { channels: [build(), build({ channel: 'beta', version: '2.1.0-beta.1' })] }),
    ]);
    fake.always('set_channel', { ok: null });
    button(target, 'Beta').click();
    await settle();
    flushSync();
    expect(fake.calls.at(-1)).toEqual({ cmd: 'set_channel', args: { slug: 'p', channel: 'beta' } });
    expect(target.querySelector('[role="radio"][aria-checked="true"]')!.textContent).toBe('Stable');
    libraryStore.snapshot = snapshot({ prefs: { p: { channel: 'beta', targets: null } } });
    flushSync();
    expect(target.querySelector('[role="radio"][aria-checked="true"]')!.textContent).toBe('Beta');
    expect(target.querySelector('.notes-title')!.textContent).toContain(
      "What's new in 2.1.0-beta.1 · Beta",
    );
  });

  // Alt+Left is the browser's Back and Ctrl+Home is the page's top: keys with a modifier are
  // never a radio group's or a tab list's own.
  it('the channel radios and the screenshot tabs leave keys with a modifier alone', async () => {
    const shots = ['One', 'Two', 'Three'].map((caption) => ({ url: '', caption, alt: caption }));
    const { target } = await page([
      product('p', {
        gallery: shots,
        channels: [build(), build({ channel: 'beta', version: '2.1.0-beta.1' })],
      }),
    ]);
    fake.always('set_channel', { ok: null });
    const press = (el: HTMLElement, key: string, mods: KeyboardEventInit = {}) => {
      el.focus();
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
      el.dispatchEvent(e);
      flushSync();
      return [e.defaultPrevented, (document.activeElement as HTMLElement).textContent!.trim()];
    };
    const radio = button(target, 'Stable');
    const tab = target.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')!;
    const selected = () => target.querySelector('[role="tab"][aria-selected="true"]')!.id;
    const before = selected();
    for (const mods of [
      { altKey: true },
      { ctrlKey: true },
      { shiftKey: true },
      { metaKey: true },
    ]) {
      expect(press(radio, 'ArrowLeft', mods)).toEqual([false, 'Stable']);
      expect(press(radio, 'End', mods)).toEqual([false, 'Stable']);
      expect(press(tab, 'ArrowRight', mods)[0]).toBe(false);
    }
    expect(selected()).toBe(before);
    expect(fake.commands()).not.toContain('set_channel');
    // The plain keys still work.
    expect(press(radio, 'ArrowLeft')).toEqual([true, 'Beta']);
    expect(fake.calls.at(-1)).toEqual({ cmd: 'set_channel', args: { slug: 'p', channel: 'beta' } });
    expect(press(tab, 'ArrowRight')[0]).toBe(true);
    expect(selected()).not.toBe(before);
  });

  it.each<[string, Partial<Product>, Parameters<typeof snapshot>[0]]>([
    ['not owned', { owned: false, channels: [build()] }, {}],
    [
      'installed with optional formats',
      { channels: [build({ targets: ['Applications', 'VST3', 'Support'] })] },
      { installed: [installed('p', { build_id: 'b-2', targets: ['VST3'] })] },
    ],
  ])('no control of the page is described by its own name again (%s)', async (_n, over, snap) => {
    const { target } = await page([product('p', over)], snap);
    expect(repeatedDescriptions(target)).toEqual([]);
  });

  it('format switches: required ones are disabled at full strength; a refusal shows in the side column', async () => {
    const { target, text } = await page(
      [
        product('p', {
          channels: [build({ targets: ['VST3', 'CLAP', 'Support'] })],
          required_targets: ['Support'],
        }),
      ],
      { prefs: { p: { channel: null, targets: ['VST3'] } } },
    );
    const switches = [
      ...target.querySelectorAll<HTMLButtonElement>(
        '[aria-label="Formats to install"] [role="switch"]',
      ),
    ];
    expect(
      switches.map((s) => [
        s.textContent,
        s.getAttribute('aria-label'),
        s.getAttribute('aria-checked'),
        s.disabled,
        s.title,
      ]),
    ).toEqual([
      ['VST3', 'VST3', 'true', false, ''],
      ['CLAP', 'CLAP', 'false', false, ''],
      ['Data', 'Data (Support files)', 'true', true, 'Support files is always installed'],
    ]);
    // A tooltip that would only repeat the name (the long label) is the pointer's alone.
    switches[1].dispatchEvent(new PointerEvent('pointerenter'));
    expect(switches[1].title).toBe('CLAP');
    switches[1].dispatchEvent(new PointerEvent('pointerleave'));
    expect(switches[1].title).toBe('');
    expect(text('.locations .channel-text')).toEqual([
      'Switch on the formats you use. You can change this later. Support files always installs.',
    ]);
    // CLAP is neither chosen nor installed: its row is off.
    expect(text('.location.inactive')).toEqual(['CLAP %CommonProgramFiles%\\CLAP Off']);

    fake.once('set_targets', {
      err: { code: 'nothing_selected', message: 'Keep at least one format of Brisk.' },
    });
    switches[0].click();
    await settle();
    flushSync();
    expect(fake.calls.at(-1)!.args).toEqual({ slug: 'p', targets: ['Support'] });
    expect(text('.side [role="alert"]')).toEqual(['Keep at least one format of Brisk.']);
  });

  it('a downloads row disables switches, Verify and Uninstall', async () => {
    const { target } = await page(
      [
        product('p', {
          kind: 'app',
          channels: [build({ targets: ['Applications', 'Support'] })],
          windows: { shortcuts: [{ location: 'Desktop', default_on: true }] },
        }),
      ],
      {
        installed: [
          installed('p', { kind: 'app', build_id: 'b-2', targets: ['Applications', 'Support'] }),
        ],
        downloads: [row('p')],
      },
    );
    const disabled = (name: string) =>
      [...target.querySelectorAll<HTMLButtonElement>('.side button')]
        .filter((b) => (b.getAttribute('aria-label') ?? b.textContent!.trim()) === name)
        .map((b) => b.disabled);
    expect(disabled('Verify')).toEqual([true]);
    expect(disabled('Uninstall')).toEqual([true]);
    expect(disabled('Desktop shortcut')).toEqual([true]);
    expect(disabled('App (Standalone app)')).toEqual([true]);
    expect(target.querySelector('.text [data-testid="job-progress"]')).not.toBeNull();
  });

  it('Verify pressed from the keyboard keeps the focus while its job runs, refusing presses', async () => {
    const inst = { installed: [installed('p', { build_id: 'b-2' })] };
    const { target } = await page([product('p', { channels: [build()] })], inst);
    const verify = button(target, 'Verify');
    verify.focus();
    verify.click();
    await settle();
    flushSync();
    const asked = fake.commands().filter((c) => c === 'verify_product').length;
    expect(asked).toBe(1);
    // The job's row arrives: the button turns disabled under the keyboard's focus.
    libraryStore.snapshot = snapshot({ ...inst, downloads: [row('p')] });
    flushSync();
    const state = () => [verify.disabled, verify.getAttribute('aria-disabled')];
    expect(state()).toEqual([false, 'true']);
    expect(document.activeElement).toBe(verify);
    verify.click();
    await settle();
    expect(fake.commands().filter((c) => c === 'verify_product').length).toBe(asked);
    // Once the focus moves on, it is disabled outright; when the job ends, it is back.
    verify.blur();
    flushSync();
    expect(state()).toEqual([true, null]);
    libraryStore.snapshot = snapshot(inst);
    flushSync();
    expect(state()).toEqual([false, null]);
  });

  it('the desktop shortcut row shows only on Windows with a desktop shortcut in the layout', async () => {
    const p = (windows?: WindowsInstall) =>
      product('p', { kind: 'app', channels: [build({ targets: ['Applications'], windows })] });
    const inst = { installed: [installed('p', { kind: 'app', build_id: 'b-2' })] };
    const shortcut: WindowsInstall = { shortcuts: [{ location: 'Desktop', default_on: false }] };
    for (const [list, platform, shown] of [
      [[p(shortcut)], 'windows', true],
      [[p({ shortcuts: [{ location: 'StartMenu', default_on: true }] })], 'windows', false],
      [[p(shortcut)], 'macos', false],
    ] as const) {
      const { target } = await page([...list], { ...inst, platform });
      expect(!!target.querySelector('[role="switch"][aria-label="Desktop shortcut"]')).toBe(shown);
      libraryStore.stop();
      document.body.innerHTML = '';
    }
  });

  it('uninstall asks first, and a failure still closes the question and shows the error', async () => {
    const { target, text } = await page([product('p', { channels: [build()] })], {
      installed: [installed('p', { build_id: 'b-2' })],
    });
    // Pressed from the keyboard: the focus follows the question and the answer.
    const press = (label: string) => pressKey(target, label);
    await press('Uninstall');
    expect(text('[data-testid="uninstall-row"] .row-title')).toEqual([
      'Uninstall P from this computer?',
    ]);
    expect(fake.commands()).not.toContain('uninstall_product');
    expect(document.activeElement).toBe(button(target, 'Cancel'));
    await press('Cancel');
    expect(text('[data-testid="uninstall-row"] .row-title')).toEqual(['Uninstall']);
    expect(document.activeElement).toBe(button(target, 'Uninstall'));

    const answer = deferred();
    fake.once('uninstall_product', answer);
    await press('Uninstall');
    await press('Uninstall');
    expect(button(target, 'Uninstall').getAttribute('aria-busy')).toBe('true');
    answer.reject({ code: 'daw_running', message: 'Quit Ableton Live before uninstalling P.' });
    await settle();
    flushSync();
    expect(text('[data-testid="uninstall-row"] .row-title')).toEqual(['Uninstall']);
    expect(document.activeElement).toBe(button(target, 'Uninstall'));
    expect(text('.side [role="alert"]')).toEqual(['Quit Ableton Live before uninstalling P.']);
    expect(fake.calls.filter((c) => c.cmd === 'uninstall_product')).toEqual([
      { cmd: 'uninstall_product', args: { slug: 'p' } },
    ]);
  });

  // The launcher may answer before or after the snapshot that drops the product: either way
  // the outcome is read out once and the keyboard goes on from the product's Install.
  it.each([
    ['snapshot first', true],
    ['answer first', false],
  ])(
    'a finished uninstall is announced, and the keyboard lands on Install (%s)',
    async (_n, snapFirst) => {
      announcer.clear();
      const { target } = await page([product('p', { name: 'Tidewell', channels: [build()] })], {
        installed: [installed('p', { build_id: 'b-2' })],
      });
      const press = (label: string) => pressKey(target, label);
      await press('Uninstall');
      const question = target.querySelector('[data-testid="uninstall-row"] .row-title')!;
      for (const label of ['Uninstall', 'Cancel'])
        expect(button(target, label).getAttribute('aria-describedby')).toBe(question.id);
      expect(question.textContent!.trim()).toBe('Uninstall Tidewell from this computer?');

      const answer = deferred();
      fake.once('uninstall_product', answer);
      await press('Uninstall');
      const gone = () => {
        libraryStore.snapshot = snapshot();
        flushSync();
      };
      if (snapFirst) gone();
      answer.resolve(null);
      await settle();
      flushSync();
      if (!snapFirst) gone();
      await new Promise((done) => setTimeout(done));
      expect(target.querySelector('.maintenance')).toBeNull();
      expect(document.activeElement).toBe(button(target, 'Install · 150 MB'));
      expect(announcer.lines.map((l) => l.text)).toEqual(['Tidewell uninstalled.']);
    },
  );

  it("release notes: what's new with the changelog closed; notes alone; none", async () => {
    const cases: Array<[Partial<ChannelBuild>, string[], string[]]> = [
      [{ whats_new: '- Faster', notes: 'Everything since 1.0' }, ['Faster'], ['Full changelog']],
      [{ notes: 'Only the log' }, ['Only the log'], []],
      [{ whats_new: '  ', notes: '\n' }, [], []],
    ];
    for (const [over, shown, summary] of cases) {
      const { target, text } = await page([product('p', { channels: [build(over)] })]);
      expect(text('.notes > .release-notes > p, .notes > .release-notes li')).toEqual(shown);
      expect(text('summary')).toEqual(summary);
      if (!shown.length) expect(text('.notes .quiet')).toEqual(['No release notes.']);
      if (summary.length) {
        const details = target.querySelector('details')!;
        expect(details.open).toBe(false);
        details.open = true;
        details.dispatchEvent(new Event('toggle'));
        flushSync();
        expect(text('summary')).toEqual(['Hide changelog']);
      }
      libraryStore.stop();
      document.body.innerHTML = '';
    }
  });

  it('a product not owned reads License and offers no channel chooser', async () => {
    const { text } = await page(
      [product('p', { owned: false, free: true, channels: [build()] })],
      {},
      bob,
    );
    expect(text('.stats-box .stat')[0]).toBe('License Free');
    expect(text('[role="radio"]')).toEqual([]);
  });
});
