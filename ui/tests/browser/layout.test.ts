// Layout with real content: product names of one long word, long versions, an action error in an
// update row, and every toast and banner at once in the narrowest window.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import { baseSnapshot, build, catalogue, installed, product, row, script } from './samples';

const suite = browserSuite();

const LONG = 'Polyrhythmicreverberationandgranularspectralprocessor';
const VERSION = '12.340.5678-beta.123+build.20250305';

const longPlugin = product('poly', LONG, 'plugin', true, 110, {
  tagline: `${LONG} for the stage`,
  channels: [build('poly-2', VERSION, ['VST3', 'CLAP'])],
});
// Without a picture: its card shows the name in the picture's frame.
const longApp = product('granary', `${LONG}Studio`, 'app', true, 230, { hero_url: null });
const longUnowned = product('spectra', `Spectra${LONG}`, 'plugin', false, 40, {
  tagline: `${LONG}, now with more tails`,
});
const products = [
  longApp,
  longPlugin,
  ...catalogue.filter((p) => ['brisk', 'dune', 'ember'].includes(p.slug)),
  longUnowned,
];
const snap = {
  ...baseSnapshot,
  installed: [
    ...baseSnapshot.installed,
    installed('poly', LONG, 'plugin', 'poly-1', ['VST3'], {
      version: VERSION.replace('12.', '11.'),
    }),
  ],
  downloads: [
    row('granary', longApp.name),
    row('dune', 'Dune Reverb', { phase: 'queued', done: 0, total: 0 }),
    row('ember', 'Ember Drive', { paused: true }),
  ],
};

/** Boxes of `selector` that stick out of their `within` ancestor (by more than a pixel). */
const overflowing = (page: Page, selector: string, within: string) =>
  page.locator(selector).evaluateAll(
    (els, within) =>
      els
        .filter((e) => {
          const outer = e.closest(within)!.getBoundingClientRect();
          const box = e.getBoundingClientRect();
          return box.left < outer.left - 1 || box.right > outer.right + 1;
        })
        .map((e) => e.textContent!.trim().slice(0, 40)),
    within,
  );

const overlap = (a: DOMRect, b: DOMRect) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

const open = (over: Record<string, unknown>, size: { width: number; height: number }) =>
  suite.shell(script({ products: { ok: products }, library_state: { ok: snap }, ...over }), size);

describe('long names', () => {
  it('cards keep every name, text and value inside them; the job widget keeps its count', async () => {
    const p = await open({}, { width: 960, height: 2400 });
    const { page } = p;
    await page.locator('article[data-slug="poly"]').waitFor();
    await page.waitForFunction(() =>
      [...document.images].every((i) => i.complete || i.getBoundingClientRect().top > innerHeight),
    );
    expect(
      await overflowing(
        page,
        'article .name, article .blurb, article .facts, article .actions',
        'article .body',
      ),
    ).toEqual([]);
    expect(await overflowing(page, 'article .fallback', '.frame')).toEqual([]);

    // A value too long for its cell ends in an ellipsis, with the whole of it as the tooltip.
    const latest = page
      .locator('article[data-slug="poly"] .stat', { hasText: 'Update' })
      .locator('.value');
    expect(await latest.getAttribute('title')).toBe(VERSION);
    expect(
      await latest
        .locator('.text')
        .evaluate((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth]),
    ).toEqual(['ellipsis', true]);

    const widget = page.locator('[data-testid="job-widget"]');
    expect(await widget.locator('.others').getAttribute('data-text')).toBe(' +2');
    const [others, line, name] = await Promise.all(
      ['.others', '.line', '.name'].map((s) =>
        widget.locator(s).evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
      ),
    );
    expect(others.width).toBeGreaterThan(0);
    expect(others.left).toBeGreaterThanOrEqual(name.right - 1);
    expect(others.right).toBeLessThanOrEqual(line.right);
    expect(await widget.getAttribute('title')).toBe(`${longApp.name}: downloading`);
    await shoot(page, 'long-names-library-960');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('the product page keeps the title, the blurb and "Buy {name}" in the text column', async () => {
    const p = await open(
      { take_pending_link: { ok: { kind: 'product', slug: 'spectra' } } },
      { width: 1200, height: 900 },
    );
    const { page } = p;
    await page.locator('[data-testid="product-page"][data-slug="spectra"]').waitFor();
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    expect(await overflowing(page, '.text > *, .text .actions button', '.text')).toEqual([]);
    const buy = page.getByRole('button', { name: `Buy ${longUnowned.name}` });
    // Its whole label shows to the pointer; a screen reader has it as the name already.
    expect(await buy.getAttribute('title')).toBeNull();
    await buy.hover();
    expect(await buy.getAttribute('title')).toBe(`Buy ${longUnowned.name}`);
    expect(await buy.locator('.label').evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
    await shoot(page, 'long-names-product');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('an action error in an update row goes under the row and leaves its buttons in place', async () => {
    const p = await open(
      {
        take_pending_link: { ok: { kind: 'updates' } },
        library_state: { ok: { ...snap, downloads: [] } },
        install_product: {
          err: {
            code: 'busy',
            message: `wait for the current download of ${LONG} to finish first`,
          },
        },
      },
      { width: 960, height: 900 },
    );
    const { page } = p;
    const rowOf = page.locator('li[data-slug="poly"]');
    await rowOf.waitFor();
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    const before = await rowOf
      .locator('.buttons')
      .evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect);
    await rowOf.getByRole('button', { name: `Update ${LONG}` }).click();
    const error = rowOf.getByRole('alert');
    await error.waitFor();
    const [after, line, who, box] = await Promise.all([
      rowOf.locator('.buttons').evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
      rowOf.locator('.line').evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
      rowOf.locator('.who').evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
      error.evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
    ]);
    expect([after.width, after.top, after.height]).toEqual([188, before.top, before.height]);
    expect(box.top).toBeGreaterThanOrEqual(line.bottom);
    expect(box.left).toBe(who.left);
    expect(await overflowing(page, 'li[data-slug="poly"] .name', '.who')).toEqual([]);
    await shoot(page, 'long-names-updates-error');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

describe('many toasts', () => {
  for (const [size, notice] of [
    [{ width: 960, height: 640 }, `Updating ${LONG}Studio; it opens when the update is done.`],
    [{ width: 1600, height: 900 }, 'Diagnostics copied'],
  ] as const) {
    it(`the banner, the restart toast and a notice never overlap at ${size.width} px`, async () => {
      const p = await open(
        {
          library_state: { ok: { ...snap, downloads: [] } },
          helper_approval: { ok: true },
          pending_update: { ok: '0.3.0' },
        },
        size,
      );
      const { page } = p;
      await page.getByTestId('restart-toast').waitFor();
      await page.getByTestId('approval-banner').waitFor();
      await page.waitForFunction(() => window.__fake.listeners('notice') === 1);
      await page.evaluate((text) => window.__fake.emit('notice', text), notice);
      await page.getByTestId('notice-toast').filter({ hasText: notice }).waitFor();
      const boxes = await Promise.all(
        ['approval-banner', 'restart-toast', 'notice-toast'].map((id) =>
          page.getByTestId(id).evaluate((e) => e.getBoundingClientRect().toJSON() as DOMRect),
        ),
      );
      const [banner, restart, toast] = boxes;
      expect([overlap(banner, restart), overlap(banner, toast), overlap(restart, toast)]).toEqual([
        false,
        false,
        false,
      ]);
      expect(
        boxes.every((b) => b.left >= 0 && b.right <= size.width && b.bottom <= size.height),
      ).toBe(true);
      // Centred; 24 px above the bottom where the corners leave it room, else above them.
      expect(Math.abs(toast.left + toast.width / 2 - size.width / 2)).toBeLessThanOrEqual(1);
      if (size.width >= 1600) expect(size.height - toast.bottom).toBe(24);
      await shoot(page, `toasts-many-${size.width}`);
      expect(await p.problems()).toEqual([]);
      await page.close();
    });
  }
});
