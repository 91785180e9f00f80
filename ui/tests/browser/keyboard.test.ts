// A user with a keyboard and no pointer: signs in, opens a product, installs it, uses the account
// menu and answers the quit dialog. Every step goes through key presses only.

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import { ada, baseSnapshot, row, script } from './samples';

const suite = browserSuite();

/** What has the focus: its tag and the name a screen reader would give it. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement;
    return `${e.tagName} ${(e.getAttribute('aria-label') ?? e.textContent ?? '').replace(/\s+/g, ' ').trim()}`;
  });

/** Presses Tab (Shift+Tab backwards) until `want` has the focus; answers the focus trail. */
async function tabTo(page: Page, want: string, backwards = false): Promise<string[]> {
  const trail: string[] = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(backwards ? 'Shift+Tab' : 'Tab');
    const now = await focused(page);
    trail.push(now);
    if (now === want) return trail;
  }
  throw new Error(`never reached "${want}":\n${trail.join('\n')}`);
}

describe('keyboard only', () => {
  it('signs in, installs a product, uses the account menu and answers the quit dialog', async () => {
    const s = script({
      current_user: { ok: null },
      login: { ok: ada },
      install_product: { ok: null },
      quit_app: { hold: true },
    });
    const p = await suite.open('/', s, { width: 1200, height: 800 });
    const { page } = p;
    const calls = () =>
      page.evaluate(() => window.__fake.calls.map((c) => `${c.cmd} ${JSON.stringify(c.args)}`));

    // The sign-in screen starts at its heading; the form follows it.
    await page.locator('[data-testid="sign-in"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    expect(await focused(page)).toBe('H1 Sign in');
    await page.keyboard.press('Tab');
    await page.keyboard.type('ada@example.com');
    await page.keyboard.press('Tab');
    await page.keyboard.type('tidepool');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="library"] article').first().waitFor();
    expect(await calls()).toContain('login {"email":"ada@example.com","password":"tidepool"}');
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    expect(await focused(page)).toBe('H1 Welcome back, Ada.');

    // The top bar's tabs draw their focus ring inside the window.
    const trail = await tabTo(page, 'BUTTON Library', true);
    expect(trail).not.toContain('BODY');
    const ring = await page.evaluate(() => {
      const e = document.activeElement as HTMLElement;
      const style = getComputedStyle(e);
      return (
        e.getBoundingClientRect().top -
        parseFloat(style.outlineOffset) -
        parseFloat(style.outlineWidth)
      );
    });
    expect(ring).toBeGreaterThanOrEqual(0);
    await shoot(page, 'keyboard-tab-focus', { x: 0, y: 0, width: 1200, height: 64 });

    // A product's page, from its card's own "Details".
    await tabTo(page, 'BUTTON Dune Reverb details');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="product-page"][data-slug="dune"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    expect(await focused(page)).toBe('H1 Dune Reverb');

    await tabTo(page, 'BUTTON Install · 150 MB, Dune Reverb');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'install_product'));
    expect((await calls()).filter((c) => c.startsWith('install_product'))).toEqual([
      'install_product {"slug":"dune"}',
    ]);
    await page.waitForFunction(() => window.__fake.listeners('library') === 1);
    await page.evaluate((snap) => window.__fake.emit('library', snap), {
      ...baseSnapshot,
      downloads: [row('dune', 'Dune Reverb')],
    });
    await page.locator('[data-testid="product-page"] [data-testid="job-progress"]').waitFor();
    // The button pressed gave way to the busy product's own: the keyboard is on it.
    expect(await focused(page)).toBe('BUTTON Pause Dune Reverb');

    // The account menu: arrows, Escape back to its button, Tab away closes it.
    await tabTo(page, 'BUTTON Account', true);
    await page.keyboard.press('Enter');
    await page.getByRole('menu').waitFor();
    expect(await focused(page)).toBe('BUTTON Account & licenses');
    await page.keyboard.press('ArrowUp');
    expect(await focused(page)).toBe('BUTTON Sign out');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('BUTTON Settings');
    await shoot(page, 'keyboard-account-menu');
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('BUTTON Account');
    await page.keyboard.press('ArrowDown');
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Tab');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await tabTo(page, 'BUTTON Account', true);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="settings"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    expect(await focused(page)).toBe('H1 Settings');

    // The quit dialog takes the focus and keeps it: nothing behind it can be reached.
    await page.waitForFunction(() => window.__fake.listeners('confirm-quit') === 1);
    await page.evaluate(() => window.__fake.emit('confirm-quit', ['Dune Reverb']));
    await page.getByRole('alertdialog', { name: 'Quit Loomtide?' }).waitFor();
    expect(await focused(page)).toBe('BUTTON Keep open');
    const inside = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      inside.push(await focused(page));
    }
    expect(inside).toEqual([
      'BUTTON Quit anyway',
      'BUTTON Keep open',
      'BUTTON Quit anyway',
      'BUTTON Keep open',
    ]);
    await shoot(page, 'keyboard-quit-dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('H1 Settings');

    await page.evaluate(() => window.__fake.emit('confirm-quit', ['Dune Reverb']));
    await page.getByRole('alertdialog').waitFor();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quit_app'));
    // Nothing behind the dialog acted on any of these keys.
    expect(
      (await calls()).filter(
        (c) =>
          !/^(current_user|take_pending_link|login|products|library_state|pending_update|helper_approval|plugin:app\|version|install_product|quit_app) /.test(
            c,
          ),
      ),
    ).toEqual([]);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
