import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import {
  ada,
  art,
  baseSnapshot,
  build,
  catalogue,
  installed,
  plain,
  product,
  row,
  script,
} from './samples';

const suite = browserSuite();

const captions = [
  'The performance view',
  'Scenes and cues',
  'Mixer',
  'Routing to the house desk',
  'Preferences',
];
const lumen = product('lumen', 'Lumen', 'plugin', true, 160, {
  free: true,
  category: 'Instrument',
  tagline: 'A free glass-harp synth',
  description:
    'Lumen is a small synth built on struck and bowed glass. Play it from any MIDI controller, shape the strike with one knob, and let the long tails ring.',
  gallery: captions.map((caption, i) => ({
    url: art(160 + i * 30, 1600, 1100, caption),
    caption,
    alt: caption,
  })),
  channels: [
    build('lumen-3', '3.1.0', ['VST3', 'CLAP'], 92_274_688, {
      whats_new:
        'A new voice engine.\n\n- Bowed strike mode\n- Half the CPU at 96 kHz\n- Fixed a click on note-off',
      notes:
        '3.1.0\n- Bowed strike mode\n\n3.0.0\nFirst release under the new name.\n- MPE support',
    }),
    build('lumen-b', '3.2.0-beta.1', ['VST3', 'CLAP'], 94_371_840, {
      channel: 'beta',
      whats_new: '- Try the new filters',
    }),
  ],
});

const tandrelBeta = product('tandrel', 'Tandrel', 'app', true, 140, {
  description:
    'Tandrel runs your set: backing tracks, click, lights and patch changes in one timeline.',
  windows: {
    app_dir: { base: 'LocalAppDataPrograms', folder: 'Fernhollow/Tandrel' },
    shortcuts: [
      { location: 'Desktop', default_on: true },
      { location: 'StartMenu', default_on: true },
    ],
  },
  channels: [
    build('tandrel-2', '2.0.0', ['Applications', 'Support']),
    build('tandrel-b2', '2.1.0-beta.2', ['Applications', 'Support'], 163_577_856, {
      channel: 'beta',
      whats_new:
        'Cue lists can now follow the click.\n- Set lists import from CSV\n- Lower latency on ASIO',
      notes: '- Everything from 2.0.0',
    }),
  ],
  required_targets: ['Applications', 'Support'],
});
const tandrelInstalled = installed(
  'tandrel',
  'Tandrel',
  'app',
  'tandrel-b1',
  ['Applications', 'Support'],
  {
    channel: 'beta',
    version: '2.1.0-beta.1',
    size: 160_432_128,
    locations: [
      '/home/ada/.local/share/Programs/Fernhollow/Tandrel',
      '/var/lib/FernhollowSoundGuild/Tandrel',
    ],
  },
);

const brisk = product('brisk', 'Brisk', 'plugin', true, 30, {
  category: 'Compressor',
  description: 'Brisk is a bus compressor with a program-dependent release.',
  channels: [
    build('brisk-2', '2.0.0', ['VST3', 'CLAP', 'OBS', 'Support'], 41_943_040, {
      whats_new: '- New sidechain filter',
    }),
  ],
  required_targets: ['VST3', 'Support'],
  default_targets: ['VST3'],
});
const briskInstalled = installed(
  'brisk',
  'Brisk',
  'plugin',
  'brisk-2',
  ['VST3', 'Support', 'Components'],
  {
    locations: [
      '/usr/local/lib/vst3/Brisk.vst3',
      '/var/lib/FernhollowSoundGuild/Brisk',
      '/Library/Audio/Plug-Ins/Components/Brisk.component',
    ],
  },
);

const products = [
  lumen,
  tandrelBeta,
  brisk,
  ...catalogue.filter((p) => !['tandrel', 'brisk'].includes(p.slug)),
];
const snap = (over: object = {}) => ({ ...baseSnapshot, installed: [briskInstalled], ...over });

async function productPage(
  slug: string,
  over: Record<string, unknown> = {},
  size = { width: 1200, height: 1400 },
  user: object = ada,
) {
  const p = await suite.open(
    '/',
    script(
      {
        products: { ok: products },
        library_state: { ok: snap() },
        take_pending_link: { ok: { kind: 'product', slug } },
        ...over,
      },
      user,
    ),
    size,
  );
  await p.page.locator(`[data-testid="product-page"][data-slug="${slug}"]`).waitFor();
  await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
  return p;
}

const texts = (page: Page, sel: string) =>
  page
    .locator(sel)
    .evaluateAll((els) => els.map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim()));

describe('product page', () => {
  it('a free product with five shots: counter, tabs and the changelog', async () => {
    const p = await productPage('lumen');
    const { page } = p;
    expect(await page.locator('.caption-row').textContent()).toContain('01 / 05');
    const tabs = page.getByRole('tablist', { name: 'Screenshots' }).getByRole('tab');
    expect(await tabs.count()).toBe(5);
    expect(await page.getByRole('button', { name: 'Install · 88.0 MB' }).count()).toBe(1);
    expect(await page.locator('.text .facts').textContent()).toBe(
      'VST3 · CLAP · Linux · 88.0 MB · Free',
    );
    await shoot(page, 'product-free-five-shots');

    await page.getByRole('tab', { name: 'Routing to the house desk' }).click();
    await page.locator('.caption-row', { hasText: '04 / 05' }).waitFor();
    expect(await page.locator('.caption').textContent()).toBe('Routing to the house desk');
    expect(await page.getByRole('tab', { selected: true }).getAttribute('aria-label')).toBe(
      'Routing to the house desk',
    );
    await page.getByText('Full changelog').click();
    await page.getByText('Hide changelog').waitFor();
    await page
      .locator('.thumb.selected .bar')
      .evaluate((e) => Promise.all(e.getAnimations().map((a) => a.finished)));
    await shoot(page, 'product-free-shot-four-changelog');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('installed on beta with an update: the chooser, the update button and the locations', async () => {
    const p = await productPage('tandrel', {
      library_state: {
        ok: snap({
          installed: [tandrelInstalled],
          prefs: { tandrel: { channel: 'beta', targets: null } },
        }),
      },
      set_channel: { ok: null },
    });
    const { page } = p;
    const group = page.getByRole('radiogroup', { name: 'Release channel' });
    expect(await texts(page, '[role="radio"]')).toEqual(['Stable', 'Beta', 'Internal'].slice(0, 2));
    expect(await group.getByRole('radio', { checked: true }).textContent()).toBe('Beta');
    expect(await page.getByRole('button', { name: 'Update to 2.1.0-beta.2' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Launch 2.1.0-beta.1' }).count()).toBe(1);
    expect(await page.locator('.notes-title').textContent()).toBe(
      "What's new in 2.1.0-beta.2 · Beta",
    );
    expect(await texts(page, '.location .folder')).toEqual([
      '/home/ada/.local/share/Programs/Fernhollow/Tandrel',
      '/var/lib/FernhollowSoundGuild',
    ]);
    expect(await page.getByRole('button', { name: 'Show in file manager' }).count()).toBe(1);
    expect(
      await page.getByRole('switch', { name: 'Desktop shortcut' }).getAttribute('aria-checked'),
    ).toBe('true');
    await shoot(page, 'product-installed-update-beta');
    await group.getByRole('radio', { name: 'Stable' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_channel'));
    // The page waits for the launcher's snapshot before it shows the new channel.
    expect(await group.getByRole('radio', { checked: true }).textContent()).toBe('Beta');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a beta that is gone', async () => {
    const p = await productPage(
      'tandrel',
      {
        products: {
          ok: products.map((x) =>
            x.slug === 'tandrel' ? { ...x, channels: x.channels.slice(0, 1) } : x,
          ),
        },
        library_state: {
          ok: snap({
            installed: [tandrelInstalled],
            prefs: { tandrel: { channel: 'beta', targets: null } },
          }),
        },
      },
      undefined,
      plain,
    );
    const { page } = p;
    expect(await page.locator('.channel-text.gone').textContent()).toContain(
      "There's no Beta build right now.",
    );
    expect(await texts(page, '.stats-box .stat')).toEqual([
      'Installed 2.1.0-beta.1',
      'Available —',
      'Size 153 MB',
      'Released —',
    ]);
    await shoot(page, 'product-beta-gone');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('found on disk', async () => {
    const p = await productPage('corvid');
    const { page } = p;
    expect(await texts(page, '.found-box .stat')).toEqual([
      'Found on this PC 1.2.0',
      'Formats VST3',
      'Latest 2.0.0',
    ]);
    expect(await page.getByRole('button', { name: 'Add to Loomtide' }).count()).toBe(1);
    expect(await page.locator('.locations .channel-text').textContent()).toContain(
      'Formats found on this PC start switched on',
    );
    await shoot(page, 'product-found');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a plug-in with required formats and a location outside its formats', async () => {
    const p = await productPage('brisk');
    const { page } = p;
    const looks = await page
      .locator('[aria-label="Formats to install"] [role="switch"]')
      .evaluateAll((els) =>
        els.map((e) => [
          e.textContent,
          (e as HTMLButtonElement).disabled,
          getComputedStyle(e).opacity,
        ]),
      );
    expect(looks).toEqual([
      ['VST3', true, '1'],
      ['CLAP', false, '1'],
      ['OBS', false, '1'],
      ['Data', true, '1'],
    ]);
    expect(await page.locator('.locations .channel-text').textContent()).toBe(
      'Switching a format adds or removes just its files. VST3 and Support files always install.',
    );
    expect(await texts(page, '.location')).toEqual([
      'VST3 /usr/local/lib/vst3 Brisk.vst3',
      'CLAP /usr/local/lib/clap Off',
      'OBS /usr/local/lib/obs-plugins Off',
      'Data /var/lib/FernhollowSoundGuild Brisk',
      'AU Components Brisk.component',
    ]);
    expect(await page.locator('.text .daw-note').textContent()).toContain(
      "Plug-ins open inside your DAW, so there's nothing to launch.",
    );
    await shoot(page, 'product-plugin-required-formats');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('the uninstall confirmation, then the error callout', async () => {
    const p = await productPage('brisk', {
      uninstall_product: {
        err: { code: 'daw_running', message: 'Quit Ableton Live before uninstalling Brisk.' },
      },
    });
    const { page } = p;
    await page.getByRole('button', { name: 'Uninstall' }).click();
    await page.getByText('Uninstall Brisk from this computer?').waitFor();
    await shoot(page, 'product-uninstall-confirm');
    await page.getByRole('button', { name: 'Uninstall' }).click();
    await page.locator('.side [role="alert"]').waitFor();
    expect(await page.locator('.side [role="alert"]').textContent()).toContain(
      'Quit Ableton Live before uninstalling Brisk.',
    );
    expect(await page.getByText('Uninstall Brisk from this computer?').count()).toBe(0);
    await page.locator('.side [role="alert"]').scrollIntoViewIfNeeded();
    await shoot(page, 'product-error-callout');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a product removed from the catalogue while its page is open: "Product not found"', async () => {
    const p = await productPage('lumen', {}, { width: 1200, height: 800 });
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('products') === 1);
    await page.evaluate(
      (list) => window.__fake.emit('products', list),
      products.filter((x) => x.slug !== 'lumen'),
    );
    await page.getByText('Product not found').waitFor();
    await shoot(page, 'product-not-found');
    await page.getByRole('button', { name: 'Back to library' }).click();
    await page.locator('[data-testid="library"]').waitFor();
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  // Arabic with Latin words and numbers, as a catalogue may send it: each text reads right to
  // left in its own order, the page around it stays left to right.
  it('a product described in Arabic', async () => {
    const arabic = product('rihla', 'رحلة Dune 2', 'plugin', true, 280, {
      category: 'مؤثرات صوتية',
      tagline: 'صدى للمسرح بدقة 24 بت و 96 كيلوهرتز',
      description: 'رحلة Dune 2 ريفيرب للمسرح يعمل في VST3 و CLAP، مع 12 إعدادًا مسبقًا.',
      gallery: [
        { url: art(280, 1600, 1100), caption: 'الخالط، الإصدار 2.0', alt: '' },
        { url: art(300, 1600, 1100), caption: 'المشاهد 3', alt: '' },
      ],
      channels: [
        build('rihla-2', '2.0.0', ['VST3', 'CLAP'], 41_943_040, {
          whats_new: 'تحسينات في VST3 2.0\n- ذيول أطول بنسبة 30٪',
        }),
      ],
    });
    const p = await productPage('rihla', { products: { ok: [arabic, ...products] } });
    const { page } = p;
    const directions = await page.evaluate(() =>
      [
        '.text .eyebrow',
        'h1',
        '.blurb',
        '.description',
        '.caption',
        '.release-notes li',
        '.back',
      ].map((sel) => getComputedStyle(document.querySelector(sel)!).direction),
    );
    expect(directions).toEqual(['rtl', 'rtl', 'rtl', 'rtl', 'rtl', 'rtl', 'ltr']);
    await shoot(page, 'product-arabic');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  for (const width of [1599, 1600]) {
    it(`an installed product at ${width} px`, async () => {
      const p = await productPage('brisk', {}, { width, height: 1300 });
      const { page } = p;
      const grid = await page.evaluate(() => {
        const cols = (sel: string) =>
          getComputedStyle(document.querySelector(sel)!)
            .gridTemplateColumns.split(' ')
            .map(parseFloat);
        return {
          hero: cols('.hero'),
          panels: cols('.panels'),
          gap: getComputedStyle(document.querySelector('.hero')!).columnGap,
          shot: document.querySelector('.hero-shot')!.getBoundingClientRect().width,
        };
      });
      // The picture fills its column (the window is tall enough for the height cap not to bite).
      expect(grid.shot).toBeCloseTo(grid.hero[1], 0);
      if (width < 1600) {
        expect(grid.hero).toHaveLength(2);
        expect(grid.hero[1] / grid.hero[0]).toBeCloseTo(1.15, 2);
        expect(grid.panels).toHaveLength(2);
        expect(grid.panels[0] / grid.panels[1]).toBeCloseTo(1.45, 2);
        expect(grid.gap).toBe('48px');
      } else {
        expect(grid.hero[1] / grid.hero[0]).toBeCloseTo(1.35 / 0.85, 2);
        expect(grid.panels).toHaveLength(3);
        expect(grid.panels[0] / grid.panels[1]).toBeCloseTo(1.3, 2);
        expect(grid.gap).toBe('72px');
      }
      await shoot(page, `product-installed-${width}`);
      expect(await p.problems()).toEqual([]);
      await page.close();
    });
  }

  it('with reduced motion the title stands at once', async () => {
    const p = await suite.open(
      '/',
      script({
        products: { ok: products },
        library_state: { ok: snap() },
        take_pending_link: { ok: { kind: 'product', slug: 'brisk' } },
      }),
      { reducedMotion: true },
    );
    const title = p.page.locator('[data-testid="product-page"] h1');
    await title.waitFor();
    expect(
      await title.evaluate((e) => [
        getComputedStyle(e).animationName,
        getComputedStyle(e).animationDuration,
      ]),
    ).toEqual(['rise', '1e-05s']);
    expect(await p.problems()).toEqual([]);
    await p.page.close();
  });

  it('a downloading product shows its progress in the header', async () => {
    const p = await productPage(
      'lumen',
      { library_state: { ok: snap({ downloads: [row('lumen', 'Lumen')] }) } },
      { width: 1200, height: 900 },
    );
    const { page } = p;
    expect(await page.locator('.text [data-testid="job-progress"]').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Pause' }).count()).toBe(1);
    await shoot(page, 'product-downloading');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
