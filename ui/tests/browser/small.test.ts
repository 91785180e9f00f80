// Every screen at 200 % text and in a small window. The desktop's text scale zooms the whole
// page, so 200 % in the default 1200 by 800 window leaves 600 by 400 CSS pixels (drawn at twice
// the density); the smallest window that fits an 800 by 600 screen leaves 800 by 600, and 400 by
// 300 at 200 %. Nothing
// may scroll the frame sideways, push the account button out, cut a title or a button's label,
// or squeeze a text to a letter a line.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import { baseSnapshot, build, catalogue, installed, product, row, script } from './samples';

const suite = browserSuite();

const sizes = [
  { name: '200-percent', width: 600, height: 400, scale: 2 },
  { name: '800x600', width: 800, height: 600, scale: 1 },
  // 200 % text in the smallest window.
  { name: '200-percent-800x600', width: 400, height: 300, scale: 2 },
  // The window zoomed out to 50 %: twice the CSS pixels, drawn at half the density.
  { name: '50-percent', width: 2400, height: 1600, scale: 0.5 },
] as const;

const tidewell = product('tidewell', 'Tidewell', 'app', true, 200, {
  category: 'Performance',
  description: 'Tidewell runs your set: backing tracks, click, lights and patch changes.',
  windows: {
    app_dir: { base: 'ProgramFiles', folder: 'Tidewell' },
    shortcuts: [{ location: 'Desktop', default_on: true }],
  },
  channels: [
    build('tidewell-2', '2.0.0', ['Applications', 'Support']),
    build('tidewell-b', '2.1.0-beta.2', ['Applications', 'Support'], 163_577_856, {
      channel: 'beta',
    }),
  ],
});
const brinefold = product('brinefold', 'Brinefold', 'plugin', true, 50, {
  channels: [build('brinefold-2', '2.0.0', ['VST3', 'CLAP'])],
});
// No picture: the Updates rows' thumbnails show their names, of one long word each.
const unpictured = [
  product('kelpline', 'Kelpline', 'plugin', true, 110, {
    hero_url: null,
    channels: [build('kelpline-2', '2.0.0', ['VST3'])],
  }),
  product('shoalmere', 'Shoalmere', 'app', true, 150, {
    hero_url: null,
    channels: [build('shoalmere-2', '2.0.0', ['Applications'])],
  }),
];
const products = [tidewell, brinefold, ...unpictured, ...catalogue];

const snap = {
  ...baseSnapshot,
  installed: [
    ...baseSnapshot.installed,
    installed('tidewell', 'Tidewell', 'app', 'tidewell-1', ['Applications', 'Support'], {
      locations: ['/opt/Tidewell', '/var/lib/FernhollowSoundGuild/Tidewell'],
    }),
    installed('brinefold', 'Brinefold', 'plugin', 'brinefold-1', ['VST3']),
    installed('ember', 'Ember Drive', 'plugin', 'ember-1', ['VST3']),
    installed('fable', 'Fable Chorus', 'plugin', 'fable-1', ['VST3']),
    installed('kelpline', 'Kelpline', 'plugin', 'kelpline-1', ['VST3']),
    installed('shoalmere', 'Shoalmere', 'app', 'shoalmere-1', ['Applications']),
  ],
  downloads: [
    row('dune', 'Dune Reverb'),
    row('ember', 'Ember Drive', { paused: true }),
    row('brinefold', 'Brinefold', {
      phase: 'queued',
      error: 'stopped when you signed out; choose Retry to carry on',
    }),
  ],
  // Found on disk with no version: its stats read "Found on this PC" and "Version unknown".
  detected: { corvid: { version: null, formats: ['VST3', 'CLAP'] } },
};

const open = (size: { width: number; height: number; scale: number }, over = {}) =>
  suite.shell(script({ products: { ok: products }, library_state: { ok: snap }, ...over }), size);

/** What breaks the frame at this size; empty when it holds. */
function breaks(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    const describe = (e: Element) =>
      `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(' ')[0]}` : ''} "${(e.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 40)}"`;
    for (const box of [
      document.documentElement,
      document.body,
      ...document.querySelectorAll('#app, .frame, main'),
    ])
      if (box.scrollWidth > box.clientWidth + 1) found.push(`${describe(box)} scrolls sideways`);
    const visible = (e: Element) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
    };
    // Controls stay inside the window across (the screen's area scrolls up and down).
    for (const e of document.querySelectorAll('button, [role="menu"], [role="alertdialog"]')) {
      if (!visible(e)) continue;
      const r = e.getBoundingClientRect();
      if (r.left < -1 || r.right > innerWidth + 1)
        found.push(`${describe(e)} is out of the window`);
    }
    // A label, title or value cut short or wrapped to a letter a line.
    const cut = '.button .label, [role="menuitem"], .title, h1, h2, .stat .label, .row-title';
    for (const e of document.querySelectorAll<HTMLElement>(cut)) {
      if (!visible(e) || e.closest('.sr-only')) continue;
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).textOverflow !== 'ellipsis')
        found.push(`${describe(e)} is clipped`);
      const words = (e.textContent ?? '').trim().split(/\s+/);
      const longest = Math.max(...words.map((w) => w.length));
      const lineHeight = parseFloat(getComputedStyle(e).lineHeight) || 16;
      const lines = Math.round(e.getBoundingClientRect().height / lineHeight);
      if (lines > words.length + 1 && longest > 3) found.push(`${describe(e)} wraps mid-word`);
    }
    // A picture's stand-in name: each word whole, never split over two lines nor cut.
    for (const e of document.querySelectorAll<HTMLElement>('.fallback')) {
      if (!visible(e)) continue;
      const texts = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let t = texts.nextNode(); t; t = texts.nextNode()) {
        for (const word of (t.textContent ?? '').matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(t, word.index);
          range.setEnd(t, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1)
            found.push(`${describe(e)} breaks "${word[0]}" over ${lines.size} lines`);
        }
      }
      for (const w of e.querySelectorAll('.word'))
        if (w.scrollWidth > w.clientWidth + 1) found.push(`${describe(e)} cuts "${w.textContent}"`);
    }
    for (const e of document.querySelectorAll<HTMLElement>('.button .label')) {
      if (visible(e) && e.scrollWidth > e.clientWidth + 1 && !e.closest('[title], [data-tip]'))
        found.push(`${describe(e)} is cut short`);
    }
    return found;
  });
}

describe.each(sizes)('at $name', (size) => {
  it('the library with jobs running: the top bar keeps the widget and the account button', async () => {
    const p = await open(size);
    const { page } = p;
    await page.locator('[data-testid="library"] article').first().waitFor();
    await page.waitForFunction(() =>
      [...document.images].every((i) => i.complete || i.getBoundingClientRect().top > innerHeight),
    );
    await shoot(page, `small-library-${size.name}`);
    expect(await breaks(page)).toEqual([]);

    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menu').waitFor();
    await shoot(page, `small-account-menu-${size.name}`);
    expect(await breaks(page)).toEqual([]);
    await page.keyboard.press('Escape');

    await page.evaluate(() =>
      window.__fake.emit('confirm-quit', ['Dune Reverb', 'Tidewell', 'Brinefold']),
    );
    await page.getByRole('alertdialog').waitFor();
    await shoot(page, `small-quit-dialog-${size.name}`);
    expect(await breaks(page)).toEqual([]);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a product page with its maintenance and the uninstall question', async () => {
    const p = await open(size, {
      take_pending_link: { ok: { kind: 'product', slug: 'tidewell' } },
    });
    const { page } = p;
    await page.locator('[data-testid="product-page"]').waitFor();
    await page.waitForFunction(() =>
      [...document.images].every((i) => i.complete || i.getBoundingClientRect().top > innerHeight),
    );
    await shoot(page, `small-product-${size.name}`);
    expect(await breaks(page)).toEqual([]);
    const row = page.getByTestId('uninstall-row');
    await row.getByRole('button', { name: 'Uninstall' }).click();
    await row.getByText('Uninstall Tidewell from this computer?').waitFor();
    await row.scrollIntoViewIfNeeded();
    expect(await breaks(page)).toEqual([]);
    await row.screenshot({ path: `build/screenshots/small-uninstall-question-${size.name}.png` });
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('the updates screen with running, paused and failed rows', async () => {
    const p = await open(size, { take_pending_link: { ok: { kind: 'updates' } } });
    const { page } = p;
    await page.locator('[data-testid="updates"] li').first().waitFor();
    await page.waitForFunction(() =>
      [...document.images].every((i) => i.complete || i.getBoundingClientRect().top > innerHeight),
    );
    await shoot(page, `small-updates-${size.name}`);
    expect(await breaks(page)).toEqual([]);
    // The rows of products without a picture show their names in its place.
    const names = await page
      .locator('[data-section="Ready to update"] .fallback')
      .evaluateAll((els) => els.map((e) => e.textContent));
    expect(names).toEqual(expect.arrayContaining(['Kelpline', 'Shoalmere']));
    // Each row's progress keeps a useful width, and its buttons their whole labels.
    const rows = await page.locator('[data-section="In progress"] li').evaluateAll((els) =>
      els.map((li) => {
        const meter = li.querySelector('[role="progressbar"]')!.getBoundingClientRect();
        const buttons = [...li.querySelectorAll('button .label')].map(
          (b) => b.scrollWidth <= b.clientWidth + 1,
        );
        return { wide: meter.width >= 120, buttons };
      }),
    );
    for (const r of rows) expect(r).toEqual({ wide: true, buttons: r.buttons.map(() => true) });
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('the settings screen and the sign-in screen', async () => {
    const p = await open(size);
    const { page } = p;
    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menuitem', { name: 'Settings' }).click();
    await page.locator('[data-testid="settings"]').waitFor();
    await shoot(page, `small-settings-${size.name}`);
    expect(await breaks(page)).toEqual([]);
    await page.close();

    const s = await suite.open('/', script({ current_user: { ok: null } }), size);
    await s.page.getByRole('button', { name: 'Sign in', exact: true }).waitFor();
    await shoot(s.page, `small-sign-in-${size.name}`);
    expect(await breaks(s.page)).toEqual([]);
    expect(await s.problems()).toEqual([]);
    await s.page.close();
  });
});

describe('at 960 by 640', () => {
  it('a product found on disk shows "Found on this PC" and "Version unknown" whole', async () => {
    const p = await open({ name: '960', width: 960, height: 640, scale: 1 });
    const { page } = p;
    // Every label and value of the found product's stats, on its card and on its page.
    const whole = (stats: string) =>
      page
        .locator(stats)
        .evaluateAll((els) =>
          els.flatMap((s) =>
            [...s.querySelectorAll<HTMLElement>('.label, .value .text')].map((e) => [
              e.textContent!.trim(),
              e.scrollWidth <= e.clientWidth + 1 && e.getBoundingClientRect().height < 20,
            ]),
          ),
        );
    const card = page.locator('article[data-slug="corvid"]');
    await card.locator('.stat').first().waitFor();
    const onCard = await whole('article[data-slug="corvid"] .stat');
    expect(onCard.filter(([, fits]) => !fits)).toEqual([]);
    expect(onCard.map(([text]) => text)).toEqual(
      expect.arrayContaining(['Found on this PC', 'Version unknown']),
    );
    await card.scrollIntoViewIfNeeded();
    await card.screenshot({ path: 'build/screenshots/small-found-card-960.png' });

    await card.getByRole('button', { name: 'Details Corvid Delay' }).click();
    await page.locator('[data-testid="product-page"] .found-box .stat').first().waitFor();
    const onPage = await whole('[data-testid="product-page"] .found-box .stat');
    expect(onPage.filter(([, fits]) => !fits)).toEqual([]);
    expect(onPage.map(([text]) => text)).toEqual([
      'Found on this PC',
      'Version unknown',
      'Formats',
      'VST3 · CLAP',
      'Latest',
      '2.0.0',
    ]);
    await shoot(page, 'small-found-product-960');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
