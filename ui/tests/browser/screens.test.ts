import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import { baseSnapshot, catalogue, installed, row, script } from './samples';

const suite = browserSuite();

async function screen(
  route: 'updates' | 'settings',
  over: Record<string, unknown>,
  size = { width: 1200, height: 900 },
) {
  const p = await suite.open(
    '/',
    script({
      take_pending_link: { ok: { kind: route === 'updates' ? 'updates' : 'library' } },
      ...over,
    }),
    size,
  );
  await p.page.locator('[data-testid="library"], [data-testid="updates"]').first().waitFor();
  if (route === 'settings') {
    await p.page.getByRole('button', { name: 'Account' }).click();
    await p.page.getByRole('menuitem', { name: 'Settings' }).click();
    await p.page.locator('[data-testid="settings"]').waitFor();
  } else {
    await p.page.locator('[data-testid="updates"]').waitFor();
  }
  await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
  return p;
}

const texts = (page: Page, sel: string) =>
  page
    .locator(sel)
    .evaluateAll((els) => els.map((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim()));

describe('updates screen', () => {
  it('three sections, "Update all" and rows in their columns', async () => {
    const snap = {
      ...baseSnapshot,
      installed: [
        installed('tandrel', 'Tandrel', 'app', 'tandrel-1', ['Applications', 'Support']),
        installed('loomdeck', 'Loomdeck', 'app', 'loomdeck-1', ['Applications', 'Support']),
        installed('brisk', 'Brisk', 'plugin', 'brisk-2', ['VST3', 'CLAP']),
        installed('ember', 'Ember Drive', 'plugin', 'ember-1', ['VST3']),
      ],
      downloads: [
        row('dune', 'Dune Reverb'),
        row('ember', 'Ember Drive', { error: 'Not enough disk space on C:' }),
      ],
      prefs: { loomdeck: { channel: 'beta', targets: null } },
    };
    const products = catalogue.map((p) =>
      p.slug === 'loomdeck'
        ? {
            ...p,
            channels: [
              ...p.channels,
              {
                ...p.channels[0],
                channel: 'beta',
                build_id: 'loomdeck-b',
                version: '2.1.0-beta.1',
              },
            ],
          }
        : p,
    );
    const p = await screen(
      'updates',
      { library_state: { ok: snap }, products: { ok: products }, install_product: { ok: null } },
      { width: 1200, height: 1000 },
    );
    const { page } = p;
    expect(await page.locator('h1').textContent()).toBe('2 updates ready.');
    expect(await texts(page, '.heading')).toEqual([
      'In progress 02',
      'Ready to update 02',
      'Up to date 01',
    ]);
    const widths = await page
      .locator('[data-slug="tandrel"]')
      .evaluate((row) =>
        ['.picture', '.who', '.buttons'].map(
          (s) => row.querySelector(s)!.getBoundingClientRect().width,
        ),
      );
    expect(widths).toEqual([112, 176, 188]);
    expect(await texts(page, '[data-slug="loomdeck"] .stat')).toEqual([
      'Installed 1.4.0',
      'Update 2.1.0-beta.1',
      'Channel Beta',
    ]);
    await shoot(page, 'updates-three-sections');
    await page.getByRole('button', { name: 'Update all' }).click();
    await page.waitForFunction(
      () => window.__fake.calls.filter((c) => c.cmd === 'install_product').length === 2,
    );
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it.each([
    [
      'all up to date',
      { ...baseSnapshot, installed: [installed('brisk', 'Brisk', 'plugin', 'brisk-2', ['VST3'])] },
      'All up to date.',
      'updates-all-up-to-date',
    ],
    [
      'nothing installed',
      { ...baseSnapshot, installed: [] },
      'Nothing to update.',
      'updates-nothing-installed',
    ],
  ])('%s', async (_n, snap, title, shot) => {
    const p = await screen('updates', { library_state: { ok: snap } });
    const { page } = p;
    expect(await page.locator('h1').textContent()).toBe(title);
    expect(await page.getByRole('button', { name: 'Update all' }).count()).toBe(0);
    await shoot(page, shot);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

describe('settings screen', () => {
  it.each([
    ['on', true, null],
    ['off', false, null],
    ['error', true, { code: 'io', message: "couldn't write settings.json: the disk is full" }],
  ] as const)('auto-update %s', async (name, on, err) => {
    const p = await screen('settings', {
      library_state: { ok: { ...baseSnapshot, settings: { auto_update: on } } },
      set_auto_update: err ? { err } : { ok: null },
    });
    const { page } = p;
    const toggle = page.getByRole('switch', { name: 'Auto-update' });
    expect(await toggle.getAttribute('aria-checked')).toBe(String(on));
    if (err) {
      await toggle.click();
      await page.getByRole('alert').filter({ hasText: 'the disk is full' }).waitFor();
      expect(await toggle.getAttribute('aria-checked')).toBe('true');
    }
    const width = await page
      .locator('[data-testid="settings"] .settings-body')
      .evaluate((e) => e.getBoundingClientRect().width);
    expect(width).toBe(720);
    await shoot(page, `settings-${name}`);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
