// A user with a keyboard and no pointer: signs in, opens a product, installs it, uses the account
// menu and answers the quit dialog. Every step goes through key presses only.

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
  product,
  row,
  script,
} from './samples';

const suite = browserSuite();

/** What has the focus: its tag and the name a screen reader would give it. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement;
    return `${e.tagName} ${(e.getAttribute('aria-label') ?? e.textContent ?? '').replace(/\s+/g, ' ').trim()}`;
  });

/**
 * Where the keyboard is and whether the user can see it there: the focused control, whether it
 * draws its focus ring, and whether it lies wholly inside the window and its scrolling area.
 */
const focusSeen = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement;
    const style = getComputedStyle(e);
    const box = e.getBoundingClientRect();
    const area = (e.closest('main') ?? document.documentElement).getBoundingClientRect();
    const ring = style.outlineStyle === 'solid' && style.outlineWidth === '2px';
    // The ring too: it is drawn 2 px outside the box.
    const out = ring ? parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset) : 0;
    return {
      focused: `${e.tagName} ${(e.getAttribute('aria-label') ?? e.textContent ?? '').replace(/\s+/g, ' ').trim()}`,
      ring,
      inView:
        box.height > 0 &&
        box.top - out >= Math.max(0, area.top) &&
        box.bottom + out <= Math.min(innerHeight, area.bottom),
    };
  });

/** The control the keyboard is on, seen: in view and ringed. */
const seenOn = (focused: string) => ({ focused, ring: true, inView: true });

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
    await tabTo(page, 'BUTTON Details Dune Reverb');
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

    // Pause: its snapshot comes before its answer. The keyboard lands on Resume, which waits
    // for the answer; a second Enter then resumes, and never cancels.
    await page.evaluate(() => window.__fake.once('cancel_download', { hold: true }));
    await page.keyboard.press('Enter');
    await page.evaluate((snap) => window.__fake.emit('library', snap), {
      ...baseSnapshot,
      downloads: [row('dune', 'Dune Reverb', { paused: true })],
    });
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Resume');
    expect(await focused(page)).toBe('BUTTON Resume Dune Reverb');
    await page.keyboard.press('Enter');
    await page.evaluate(() => window.__fake.release('cancel_download', { ok: null }));
    await page.waitForFunction(() => !document.activeElement?.hasAttribute('aria-disabled'));
    expect(await focused(page)).toBe('BUTTON Resume Dune Reverb');
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      () => window.__fake.calls.filter((c) => c.cmd === 'install_product').length === 2,
    );
    expect((await calls()).filter((c) => /^(install_product|cancel_download)/.test(c))).toEqual([
      'install_product {"slug":"dune"}',
      'cancel_download {"slug":"dune"}',
      'install_product {"slug":"dune"}',
    ]);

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
          !/^(current_user|take_pending_link|login|products|library_state|pending_update|helper_approval|plugin:app\|version|install_product|cancel_download|quit_app) /.test(
            c,
          ),
      ),
    ).toEqual([]);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

/** Waits until the focus has settled on something other than `from` (or the page). */
const focusMovedFrom = (page: Page, from: string) =>
  page.waitForFunction((from) => {
    const e = document.activeElement as HTMLElement | null;
    if (!e || e === document.body) return false;
    const name = `${e.tagName} ${(e.getAttribute('aria-label') ?? e.textContent ?? '').replace(/\s+/g, ' ').trim()}`;
    return name !== from;
  }, from);

describe('focus that loses its control stays in view, with its ring', () => {
  it('the uninstall question, its run and its end; Tab out of the account menu', async () => {
    const brisk = installed('brisk', 'Brisk', 'plugin', 'brisk-2', ['VST3', 'CLAP'], {
      locations: ['/usr/local/lib/vst3/Brisk.vst3'],
    });
    const snap = { ...baseSnapshot, installed: [brisk] };
    const p = await suite.open(
      '/',
      script({
        library_state: { ok: snap },
        take_pending_link: { ok: { kind: 'product', slug: 'brisk' } },
        uninstall_product: { hold: true },
      }),
      { width: 1200, height: 700 },
    );
    const { page } = p;
    await page.locator('[data-testid="product-page"][data-slug="brisk"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');

    // Leaving the menu with Tab while the screen is scrolled down: on to the screen's first
    // control, brought into view.
    await tabTo(page, 'BUTTON Account', true);
    await page.evaluate(() => document.querySelector('main')!.scrollTo(0, 10_000));
    await page.keyboard.press('Enter');
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Tab');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Back'));

    // The question takes the keyboard to "Cancel", its answer back to "Uninstall".
    await tabTo(page, 'BUTTON Uninstall');
    await page.keyboard.press('Enter');
    await focusMovedFrom(page, 'BUTTON Uninstall');
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Cancel'));
    // Its description is the question, so it is read with the button.
    expect(
      await page.evaluate(() => {
        const ids = document.activeElement!.getAttribute('aria-describedby') ?? '';
        return ids
          .split(' ')
          .map((id) => document.getElementById(id)?.textContent?.trim())
          .join(' ');
      }),
    ).toBe('Uninstall Brisk from this computer?');
    await shoot(page, 'keyboard-uninstall-question');
    await page.keyboard.press('Enter');
    await focusMovedFrom(page, 'BUTTON Cancel');
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Uninstall'));

    // Once the removal runs there is nothing to cancel: no "Cancel", and the keyboard stays on
    // the busy button.
    const row = page.locator('[data-testid="uninstall-row"]');
    const ask = async () => {
      await page.keyboard.press('Enter');
      await focusMovedFrom(page, 'BUTTON Uninstall');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await row.getByText('Uninstalling Brisk…').waitFor();
    };
    await ask();
    expect(await row.getByRole('button').allInnerTexts()).toEqual(['UNINSTALL']);
    expect(await row.getByRole('button').getAttribute('aria-busy')).toBe('true');
    expect(await page.getByRole('button', { name: 'Verify' }).isDisabled()).toBe(true);
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Uninstall'));
    await shoot(page, 'keyboard-uninstalling');

    // A refusal: the row's own "Uninstall" again, and the error beside it.
    await page.evaluate(() =>
      window.__fake.release('uninstall_product', {
        err: { code: 'daw_running', message: 'Quit Ableton Live before uninstalling Brisk.' },
      }),
    );
    await page.locator('.side [role="alert"]').waitFor();
    await row.getByText('Removes the installed files.').waitFor();
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Uninstall'));

    // Done: the whole panel goes; the outcome is read out and the keyboard goes on from the
    // product's own button, Install.
    await ask();
    await page.evaluate(
      (s) => {
        window.__fake.release('uninstall_product', { ok: null });
        window.__fake.emit('library', s);
      },
      { ...snap, installed: [] },
    );
    await page.locator('.maintenance').waitFor({ state: 'detached' });
    await focusMovedFrom(page, 'BUTTON Uninstall');
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Install · 150 MB, Brisk'));
    expect(await page.getByTestId('announcer').innerText()).toContain('Brisk uninstalled.');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('an update started from the keyboard takes the keyboard along to "In progress"', async () => {
    const owned = catalogue.filter((x) => x.owned);
    const old = owned.map((x) =>
      installed(x.slug, x.name, x.kind, `${x.slug}-1`, x.channels[0].targets),
    );
    const snap = { ...baseSnapshot, installed: old };
    const p = await suite.open(
      '/',
      script({
        library_state: { ok: snap },
        take_pending_link: { ok: { kind: 'updates' } },
        install_product: { ok: null },
      }),
      { width: 1200, height: 700 },
    );
    const { page } = p;
    await page.locator('[data-testid="updates"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    // The last row's button, far down the list.
    await tabTo(page, 'BUTTON Update Fable Chorus');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'install_product'));
    await page.evaluate((s) => window.__fake.emit('library', s), {
      ...snap,
      downloads: [row('fable', 'Fable Chorus', { phase: 'queued', total: 0, done: 0 })],
    });
    await focusMovedFrom(page, 'BUTTON Update Fable Chorus');
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Pause Fable Chorus'));
    await shoot(page, 'keyboard-update-follows-row');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

describe('names and roles keep their keyboard promises', () => {
  it('each tab stop of the library has a name of its own; the home button is "Library"', async () => {
    const p = await suite.open('/', script(), { width: 1200, height: 800 });
    const { page } = p;
    await page.locator('[data-testid="library"] article').first().waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    // The home button and the tab: one name, one tab stop.
    expect(
      await page.getByRole('banner').getByRole('button', { name: 'Library', exact: true }).count(),
    ).toBe(2);
    // From the heading to the end of the page and round again.
    const trail = await tabTo(page, 'BUTTON Library');
    const repeated = trail.filter((name, i) => trail.indexOf(name) !== i);
    expect(repeated).toEqual([]);
    expect(trail).toContain('BUTTON Details Dune Reverb');
    expect(trail).toContain('BUTTON Install Dune Reverb');
    await p.page.close();
  });

  it('the screenshots are tabs and the channels radios: one tab stop each, arrows move along', async () => {
    const captions = ['Stage view', 'Scenes', 'Mixer', 'Routing', 'Preferences'];
    const lumen = product('lumen', 'Lumen', 'plugin', true, 160, {
      gallery: captions.map((caption, i) => ({
        url: art(160 + i * 30, 1600, 1100, caption),
        caption,
        alt: caption,
      })),
      channels: [
        build('lumen-3', '3.1.0', ['VST3', 'CLAP']),
        build('lumen-b', '3.2.0-beta.1', ['VST3', 'CLAP'], 94_371_840, { channel: 'beta' }),
      ],
    });
    const p = await suite.open(
      '/',
      script({
        products: { ok: [lumen, ...catalogue] },
        take_pending_link: { ok: { kind: 'product', slug: 'lumen' } },
        set_channel: { ok: null },
      }),
      { width: 1200, height: 900 },
    );
    const { page } = p;
    await page.locator('[data-testid="product-page"][data-slug="lumen"]').waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');

    await tabTo(page, 'BUTTON Stage view');
    const arrows = [];
    for (const key of ['ArrowRight', 'ArrowRight', 'End', 'ArrowRight', 'ArrowLeft', 'Home']) {
      await page.keyboard.press(key);
      arrows.push([(await focusSeen(page)).focused, await page.locator('.counter').textContent()]);
    }
    expect(arrows).toEqual([
      ['BUTTON Scenes', '02 / 05'],
      ['BUTTON Mixer', '03 / 05'],
      ['BUTTON Preferences', '05 / 05'],
      ['BUTTON Stage view', '01 / 05'],
      ['BUTTON Preferences', '05 / 05'],
      ['BUTTON Stage view', '01 / 05'],
    ]);
    await page.keyboard.press('ArrowRight');
    const panel = page.getByRole('tabpanel');
    expect(await panel.getAttribute('aria-labelledby')).toBe(
      await page.getByRole('tab', { selected: true }).getAttribute('id'),
    );
    expect(await page.getByRole('tabpanel', { name: 'Scenes' }).count()).toBe(1);
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Scenes'));
    await shoot(page, 'keyboard-gallery-tabs');

    // One Tab leaves the thumbnails for the chosen channel, the next leaves the channels.
    await page.keyboard.press('Tab');
    expect((await focusSeen(page)).focused).toBe('BUTTON Stable');
    await page.keyboard.press('Tab');
    expect((await focusSeen(page)).focused).not.toMatch(/^BUTTON (Beta|Scenes|Mixer)$/);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('ArrowRight');
    expect(await focusSeen(page)).toEqual(seenOn('BUTTON Beta'));
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_channel'));
    expect(
      await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'set_channel')),
    ).toEqual([{ cmd: 'set_channel', args: { slug: 'lumen', channel: 'beta' } }]);
    await shoot(page, 'keyboard-channel-radio');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
