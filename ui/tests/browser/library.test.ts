import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FakeScript } from './fakeBridge';
import { browserSuite, expectAccessible, shoot, shotsDir } from './harness';
import { baseSnapshot, catalogue, installed, plain, product, row, script } from './samples';

const suite = browserSuite();

async function library(s: FakeScript, size = { width: 1200, height: 800 }) {
  const p = await suite.open('/', s, size);
  await p.page.locator('[data-testid="library"]').waitFor();
  return p;
}

const card = (page: Page, slug: string) => page.locator(`article[data-slug="${slug}"]`);

describe('library', () => {
  it('library events move a product from not installed to downloading to installed', async () => {
    const p = await library(script());
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('library') === 1);
    expect(await card(page, 'dune').getAttribute('data-status')).toBe('not_installed');
    expect(await page.locator('[data-testid="job-widget"]').count()).toBe(0);

    await page.evaluate((snap) => window.__fake.emit('library', snap), {
      ...baseSnapshot,
      downloads: [row('dune', 'Dune Reverb')],
    });
    await card(page, 'dune').locator('[data-testid="job-progress"]').waitFor();
    expect(await card(page, 'dune').getAttribute('data-status')).toBe('busy');
    expect(await page.locator('[data-testid="job-widget"] .state').getAttribute('data-text')).toBe(
      '26%',
    );
    await shoot(page, 'library-card-downloading');

    await page.evaluate((snap) => window.__fake.emit('library', snap), {
      ...baseSnapshot,
      installed: [
        ...baseSnapshot.installed,
        installed('dune', 'Dune Reverb', 'plugin', 'dune-2', ['VST3']),
      ],
    });
    await page.waitForFunction(
      () =>
        document.querySelector('article[data-slug="dune"]')?.getAttribute('data-status') ===
        'installed',
    );
    expect(await page.locator('[data-testid="job-widget"]').count()).toBe(0);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it("a clicked card shows Starting in the next frame, then the launcher's job; a refused one goes back with the refusal shown", async () => {
    const p = await library(script({ install_product: { hold: true } }));
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('library') === 1);
    // What a card shows in the frame after a click: its status, and which of its status box's
    // faces is drawn.
    const drawn = (slug: string) =>
      page.evaluate(
        (s) =>
          new Promise<[string, boolean, boolean, string]>((resolve) =>
            requestAnimationFrame(() => {
              const card = document.querySelector(`article[data-slug="${s}"]`)!;
              const seen = (e: Element | null) =>
                !!e?.checkVisibility({ visibilityProperty: true });
              const starting = card.querySelector('.starting');
              resolve([
                card.getAttribute('data-status')!,
                seen(starting),
                seen(card.querySelector('.now')),
                (starting?.textContent ?? '').trim(),
              ]);
            }),
          ),
        slug,
      );

    await page.getByRole('button', { name: 'Install Dune Reverb' }).click();
    expect(await drawn('dune')).toEqual(['starting', true, false, 'Starting']);
    expect(
      await card(page, 'dune')
        .getByRole('button', { name: 'Install Dune Reverb' })
        .getAttribute('aria-disabled'),
    ).toBe('true');
    await shoot(page, 'library-card-starting');
    // The launcher's state with the job comes before its answer; the job shows from then on.
    const queued = { phase: 'queued', done: 0, total: 0, bytes_per_sec: 0 };
    await page.evaluate((snap) => window.__fake.emit('library', snap), {
      ...baseSnapshot,
      downloads: [row('dune', 'Dune Reverb', queued)],
    });
    await page.evaluate(() => window.__fake.release('install_product', { ok: null }));
    await card(page, 'dune').locator('[data-testid="job-progress"]').waitFor();
    expect(await drawn('dune')).toEqual(['busy', false, true, 'Starting']);

    await page.getByRole('button', { name: 'Install Ember Drive' }).click();
    expect((await drawn('ember'))[0]).toBe('starting');
    await page.evaluate(() =>
      window.__fake.release('install_product', {
        err: { code: 'daw_running', message: 'Close Ableton first.' },
      }),
    );
    await card(page, 'ember').getByText('Close Ableton first.').waitFor();
    expect(await drawn('ember')).toEqual(['not_installed', false, true, 'Starting']);
    expect(
      await card(page, 'ember')
        .getByRole('button', { name: 'Install Ember Drive' })
        .getAttribute('aria-disabled'),
    ).toBeNull();
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it("a job's start, end and failure are read out once each as the launcher tells them; a notice each time it comes", async () => {
    const p = await library(script({ copy_diagnostics: { ok: null } }));
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('job') === 1);
    // Every line that comes into a polite live region: what a screen reader reads out.
    await page.evaluate(() => {
      const heard: string[] = [];
      (window as unknown as { __heard: string[] }).__heard = heard;
      const polite = '[role="status"], [aria-live="polite"]';
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) {
            const text = (n.textContent ?? '').replace(/\s+/g, ' ').trim();
            if (text && n.parentElement?.closest(polite)) heard.push(text);
          }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const emit = (downloads: object[], extra: object = {}) =>
      page.evaluate((snap) => window.__fake.emit('library', snap), {
        ...baseSnapshot,
        ...extra,
        downloads,
      });
    const heard = () =>
      page.evaluate(() => (window as unknown as { __heard: string[] }).__heard.slice());
    // What the launcher says of a job as it goes, beside the states the page is handed.
    const told = (slug: string, name: string, outcome: string, error: string | null = null) =>
      page.evaluate((job) => window.__fake.emit('job', job), { slug, name, outcome, error });

    const queued = { phase: 'queued', done: 0, total: 0, bytes_per_sec: 0 };
    await emit([row('dune', 'Dune Reverb', queued), row('ember', 'Ember Drive', queued)]);
    await told('dune', 'Dune Reverb', 'started');
    await emit([
      row('dune', 'Dune Reverb', { phase: 'preparing' }),
      row('ember', 'Ember Drive', queued),
    ]);
    for (const done of [10, 20, 30])
      await emit([
        row('dune', 'Dune Reverb', { done: done * 1_048_576 }),
        row('ember', 'Ember Drive', queued),
      ]);
    await emit([row('ember', 'Ember Drive', { phase: 'preparing' })], {
      installed: [
        ...baseSnapshot.installed,
        installed('dune', 'Dune Reverb', 'plugin', 'dune-2', ['VST3']),
      ],
    });
    await told('dune', 'Dune Reverb', 'finished');
    await told('ember', 'Ember Drive', 'started');
    // A busy page may never be handed a state between two: the lines don't hang on them.
    await told('ember', 'Ember Drive', 'failed', 'Not enough disk space on C:');
    await emit([row('ember', 'Ember Drive', { error: 'Not enough disk space on C:' })]);
    await page.waitForFunction(
      () => (window as unknown as { __heard: string[] }).__heard.length >= 4,
    );

    // The same notice twice in a row is read twice.
    for (let i = 0; i < 2; i++) {
      await page.getByRole('button', { name: 'Account' }).click();
      await page.getByRole('menuitem', { name: 'Copy diagnostics' }).click();
      await page.waitForFunction(
        (n) => (window as unknown as { __heard: string[] }).__heard.length === n,
        5 + i,
      );
    }
    expect(await heard()).toEqual([
      'Dune Reverb started.',
      'Dune Reverb finished.',
      'Ember Drive started.',
      'Ember Drive failed: Not enough disk space on C:',
      'Diagnostics copied',
      'Diagnostics copied',
    ]);
    const announcer = page.getByTestId('announcer');
    expect(await announcer.getAttribute('role')).toBe('status');
    expect(await announcer.getAttribute('aria-live')).toBe('polite');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('confirm-quit opens the dialog; Keep open and Escape close it; Quit anyway quits', async () => {
    const p = await library(script({ quit_app: { hold: true } }));
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('confirm-quit') === 1);
    const dialog = page.getByRole('alertdialog', { name: 'Quit Loomtide?' });
    await page.evaluate(() => window.__fake.emit('confirm-quit', ['Tandrel']));
    await dialog.waitFor();
    await shoot(page, 'quit-dialog-one');
    await page.getByRole('button', { name: 'Keep open' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.evaluate(() =>
      window.__fake.emit('confirm-quit', ['Tandrel', 'Dune Reverb', 'Corvid Delay']),
    );
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(
      'Tandrel, Dune Reverb and Corvid Delay are still downloading',
    );
    await shoot(page, 'quit-dialog-three');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.evaluate(() => window.__fake.emit('confirm-quit', ['Tandrel']));
    await page.getByRole('button', { name: 'Quit anyway' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quit_app'));
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('behind the quit question a job, a launcher update and a notice are each heard once, from one region, and nothing again as it closes', async () => {
    const p = await library(script({ quit_app: { hold: true } }));
    const { page } = p;
    await page.waitForFunction(
      () =>
        window.__fake.listeners('job') === 1 &&
        window.__fake.listeners('notice') === 1 &&
        window.__fake.listeners('update-ready') === 1 &&
        window.__fake.listeners('confirm-quit') === 1,
    );
    // Each text that comes into the page where a screen reader reads it out: inside a live
    // region, or as an alert of its own; with how many regions around it would read it.
    await page.evaluate(() => {
      const heard: string[] = [];
      (window as unknown as { __heard: string[] }).__heard = heard;
      const live = (e: Element) => {
        const said = e.getAttribute('aria-live');
        if (said) return said !== 'off';
        return ['status', 'alert', 'log'].includes(e.getAttribute('role') ?? '');
      };
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) {
            const text = (n.textContent ?? '').replace(/\s+/g, ' ').trim();
            const from = n instanceof Element ? n : n.parentElement;
            if (!text || !from || from.closest('[inert]')) continue;
            let regions = 0;
            for (let e: Element | null = from; e; e = e.parentElement) if (live(e)) regions++;
            if (regions) heard.push(regions === 1 ? text : `${text} (${regions} regions)`);
          }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const heard = () =>
      page.evaluate(() => (window as unknown as { __heard: string[] }).__heard.slice());
    const emit = (name: string, payload: unknown) =>
      page.evaluate(([n, v]) => window.__fake.emit(n as string, v), [name, payload]);
    const snapshot = (downloads: object[], extra: object = {}) =>
      emit('library', { ...baseSnapshot, ...extra, downloads });
    const job = (slug: string, name: string, outcome: string, error: string | null = null) =>
      emit('job', { slug, name, outcome, error });

    await emit('confirm-quit', ['Dune Reverb']);
    const dialog = page.getByRole('alertdialog', { name: 'Quit Loomtide?' });
    await dialog.waitFor();
    const done = installed('dune', 'Dune Reverb', 'plugin', 'dune-2', ['VST3']);
    const arrivals: Array<[string, () => Promise<unknown>, RegExp[]]> = [
      [
        'a job starts',
        async () => {
          await snapshot([row('dune', 'Dune Reverb', { phase: 'preparing' })]);
          await job('dune', 'Dune Reverb', 'started');
        },
        [/^Dune Reverb started\.$/],
      ],
      [
        'it makes progress',
        async () => {
          for (const mb of [40, 80, 120])
            await snapshot([row('dune', 'Dune Reverb', { done: mb * 1_048_576 })]);
        },
        [],
      ],
      [
        'it ends',
        async () => {
          await snapshot([], { installed: [...baseSnapshot.installed, done] });
          await job('dune', 'Dune Reverb', 'finished');
        },
        [/^Dune Reverb finished\.$/],
      ],
      [
        'another fails',
        async () => {
          await job('ember', 'Ember Drive', 'failed', 'Not enough disk space on C:');
          await snapshot([row('ember', 'Ember Drive', { error: 'Not enough disk space on C:' })], {
            installed: [...baseSnapshot.installed, done],
          });
        },
        [/^Ember Drive failed: Not enough disk space on C:$/],
      ],
      [
        'a launcher update is ready',
        () => emit('update-ready', '0.3.0'),
        [/^Loomtide 0\.3\.0 ?Ready\. Restart to finish updating\. ?Restart$/],
      ],
      ['a notice comes', () => emit('notice', 'Brisk was updated.'), [/^Brisk was updated\.$/]],
    ];
    for (const [what, act, expected] of arrivals) {
      const before = (await heard()).length;
      await act();
      // What comes in comes in the same turn as the state that brings it.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
      const lines = (await heard()).slice(before);
      expect(
        lines.length === expected.length && lines.every((l, i) => expected[i].test(l)),
        `${what}: heard ${JSON.stringify(lines)}`,
      ).toBe(true);
      expect(await dialog.isVisible(), what).toBe(true);
    }
    // Tab stays with the question's answers, though the restart toast's button is there too.
    for (let i = 0; i < 3; i++) {
      await page.keyboard.press('Tab');
      expect(
        await page.evaluate(() => !!document.activeElement?.closest('[role="alertdialog"]')),
      ).toBe(true);
    }
    await shoot(page, 'quit-dialog-with-arrivals');

    const before = (await heard()).length;
    await page.getByRole('button', { name: 'Keep open' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
    expect((await heard()).slice(before), 'heard again as the question closed').toEqual([]);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a failing menu action becomes a toast; update-ready shows the restart toast; a restart while products work asks about restarting', async () => {
    const p = await library(
      script({
        reveal_log_file: { err: { code: 'no_log', message: "there's no log file yet" } },
        restart_to_update: {
          err: { code: 'busy', message: 'wait for the current download to finish first' },
        },
        quit_app: { hold: true },
      }),
    );
    const { page } = p;
    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('menu').waitFor();
    await shoot(page, 'menu-staff');
    await page.getByRole('menuitem', { name: 'Show log file' }).click();
    await page.getByTestId('notice-toast').filter({ hasText: "there's no log file yet" }).waitFor();
    expect(await page.getByRole('menu').count()).toBe(0);
    await page.waitForFunction(() => window.__fake.listeners('update-ready') === 1);
    await page.evaluate(() => window.__fake.emit('update-ready', '0.3.0'));
    await page.getByTestId('restart-toast').filter({ hasText: 'Loomtide 0.3.0' }).waitFor();
    await shoot(page, 'toasts');
    const box = await page.getByTestId('restart-toast').boundingBox();
    expect([Math.round(box!.x + box!.width), Math.round(box!.y + box!.height)]).toEqual([
      1200 - 24,
      800 - 24,
    ]);
    await page.getByRole('button', { name: 'Restart', exact: true }).click();
    await page.waitForFunction(() =>
      window.__fake.calls.some((c) => c.cmd === 'restart_to_update'),
    );
    await page.evaluate(() => window.__fake.emit('confirm-quit', ['Tandrel']));
    const dialog = page.getByRole('alertdialog', { name: 'Restart Loomtide?' });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(
      "Restarting pauses it; what's already downloaded is kept, and you can carry on once Loomtide has restarted.",
    );
    await shoot(page, 'quit-dialog-restart');
    await page.getByRole('button', { name: 'Restart anyway' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'quit_app'));
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

describe('library screenshots', () => {
  it('the top bar in every widget state', async () => {
    const p = await library(script());
    const { page } = p;
    await page.waitForFunction(() => window.__fake.listeners('library') === 1);
    const states: Array<[string, object[], string]> = [
      ['none', [], ''],
      ['running', [row('dune', 'Dune Reverb')], '26%'],
      [
        'running-with-others',
        [
          row('tandrel', 'Tandrel', { phase: 'queued', done: 0, total: 0 }),
          row('dune', 'Dune Reverb', { done: 150_000_000 }),
          row('ember', 'Ember Drive', { paused: true }),
        ],
        '95%',
      ],
      [
        'preparing',
        [row('dune', 'Dune Reverb', { phase: 'preparing', total: 0, done: 0 })],
        'preparing',
      ],
      ['queued', [row('dune', 'Dune Reverb', { phase: 'queued', total: 0, done: 0 })], 'queued'],
      ['paused', [row('dune', 'Dune Reverb', { paused: true })], 'Paused'],
      ['failed', [row('dune', 'Dune Reverb', { error: 'Not enough disk space' })], 'Failed'],
    ];
    for (const [name, downloads, text] of states) {
      await page.evaluate((snap) => window.__fake.emit('library', snap), {
        ...baseSnapshot,
        downloads,
      });
      if (text)
        await page.locator(`[data-testid="job-widget"] .state[data-text="${text}"]`).waitFor();
      else await page.locator('[data-testid="job-widget"]').waitFor({ state: 'detached' });
      await shoot(page, `topbar-${name}`, { x: 0, y: 0, width: 1200, height: 64 });
    }
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  for (const width of [960, 1200, 1600]) {
    it(`a full library at ${width} px`, async () => {
      const p = await library(script(), { width, height: 2400 });
      await p.page.locator('article').first().waitFor();
      await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
      await shoot(p.page, `library-full-${width}`);
      expect(await p.problems()).toEqual([]);
      await p.page.close();
    });
  }

  const cases: Array<[string, FakeScript, string]> = [
    ['skeleton', script({ products: { hold: true } }), '[data-testid="skeleton"]'],
    [
      'nothing-owned',
      script({
        products: { ok: catalogue.filter((c) => !c.owned) },
        library_state: { ok: { ...baseSnapshot, installed: [], detected: {} } },
      }),
      'text=Nothing in your library yet',
    ],
    [
      'offline',
      script(
        {
          products: { err: { code: 'network', message: "couldn't reach the Loomtide servers" } },
          library_state: { ok: { ...baseSnapshot, installed: [], detected: {} } },
        },
        { ...plain, user_id: 'u-never-cached' },
      ),
      "text=Couldn't load your library",
    ],
    ['menu-no-display-name', script({}, plain), '[data-testid="library"]'],
    [
      'widget-states',
      script({
        library_state: {
          ok: {
            ...baseSnapshot,
            downloads: [
              row('dune', 'Dune Reverb', { phase: 'installing', total: 0 }),
              row('ember', 'Ember Drive', { paused: true }),
              row('fable', 'Fable Chorus', { error: 'Not enough disk space' }),
              row('tandrel', 'Tandrel', { phase: 'queued', done: 0, total: 0 }),
            ],
          },
        },
      }),
      '[data-testid="job-widget"]',
    ],
  ];
  for (const [name, s, ready] of cases) {
    it(name, async () => {
      const p = await suite.open('/', s, {
        width: 1200,
        height: name === 'widget-states' ? 1400 : 800,
      });
      await p.page.locator(ready).first().waitFor();
      if (name === 'menu-no-display-name') {
        await p.page.getByRole('button', { name: 'Account' }).click();
        await p.page.getByRole('menu').waitFor();
      }
      await shoot(p.page, `library-${name}`);
      expect(await p.problems()).toEqual([]);
      await p.page.close();
    });
  }

  it('the offline note over cached cards', async () => {
    const s = script({
      products: { err: { code: 'network', message: "couldn't reach the Loomtide servers" } },
    });
    const p = await suite.open('/', null, { width: 1200, height: 900 });
    await p.page.evaluate(
      (list) => localStorage.setItem('loomtide.products.u-1', JSON.stringify(list)),
      catalogue,
    );
    await p.page.close();
    const q = await library(s, { width: 1200, height: 900 });
    await q.page.getByText('Offline: couldn').waitFor();
    await shoot(q.page, 'library-offline-cached');
    expect(await q.problems()).toEqual([]);
    await q.page.close();
  });
});

describe('card and grid layout', () => {
  it.each([759, 760])('a card %i px wide', async (width) => {
    const p = await library(
      script({ products: { ok: catalogue.filter((c) => c.slug === 'tandrel') } }),
      { width: 1200, height: 900 },
    );
    const { page } = p;
    await page
      .locator('.apps-grid')
      .evaluate((g, w) => ((g as HTMLElement).style.width = `${w}px`), width);
    const look = await card(page, 'tandrel').evaluate((box) => {
      const c = box.querySelector('.card')!;
      return {
        width: box.getBoundingClientRect().width,
        direction: getComputedStyle(c).flexDirection,
        picture:
          box.querySelector('.picture')!.getBoundingClientRect().width /
          c.getBoundingClientRect().width,
        name: getComputedStyle(box.querySelector('.name')!).fontSize,
      };
    });
    expect(look.width).toBe(width);
    if (width < 760) expect(look).toMatchObject({ direction: 'column', name: '21px' });
    else {
      expect(look).toMatchObject({ direction: 'row', name: '28px' });
      // 56 % of the card's content box, which sits inside 8 px of padding.
      expect(look.picture).toBeCloseTo((0.56 * (width - 18)) / (width - 2), 2);
    }
    await card(page, 'tandrel').screenshot({
      path: `${shotsDir}/card-${width}.png`,
      animations: 'disabled',
    });
    await expectAccessible(page, `card-${width}`);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it.each([
    [960, 2],
    [1200, 3],
    [1600, 4],
    [2400, 4],
  ])('the plug-in grid at %i px has %i columns, none under 300 px', async (width, columns) => {
    const many = [
      ...catalogue,
      ...['k', 'l', 'm', 'n'].map((s, i) =>
        product(s, `Plug ${s.toUpperCase()}`, 'plugin', true, 40 * i),
      ),
    ];
    const p = await library(script({ products: { ok: many } }), { width, height: 1000 });
    const { page } = p;
    const cols = await page
      .locator('section', { hasText: 'Plug-ins' })
      .locator('.plugin-grid')
      .evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').map(parseFloat));
    expect(cols).toHaveLength(columns);
    expect(Math.min(...cols)).toBeGreaterThanOrEqual(300);
    if (width === 2400) await shoot(page, 'library-plugin-grid-2400');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
