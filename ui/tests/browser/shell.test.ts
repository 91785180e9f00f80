import { describe, expect, it } from 'vitest';
import { browserSuite } from './harness';
import type { FakeScript } from './fakeBridge';

const ada = { user_id: 'u-1', email: 'ada@example.com', display_name: 'Ada Byron', staff: false };
const snapshot = {
  platform: 'windows',
  installed: [],
  downloads: [],
  prefs: {},
  detected: {},
  settings: { auto_update: false },
};
const tandrel = {
  slug: 'tandrel',
  name: 'Tandrel',
  tagline: 'A synth',
  description: 'A synth.',
  category: 'Synth',
  kind: 'plugin',
  free: false,
  owned: true,
  store_url: '',
  icon_url: null,
  hero_url: null,
  gallery: [],
  channels: [],
};

const suite = browserSuite();

const signedIn: FakeScript = {
  always: {
    current_user: { ok: ada },
    take_pending_link: { ok: null },
    products: { ok: [tandrel] },
    library_state: { ok: snapshot },
  },
};

describe('signed-in frame', () => {
  it('a stored user opens the shell, and signed-out returns to sign-in with the notice', async () => {
    const p = await suite.open('/', signedIn);
    const { page } = p;
    await page.locator('[data-testid="shell"]').waitFor();
    await page.waitForFunction(() => window.__fake.listeners('library') === 1);
    await page.evaluate(() =>
      window.__fake.emit('signed-out', 'Your session ended. Sign in again.'),
    );
    await page
      .getByRole('alert')
      .filter({ hasText: 'Your session ended. Sign in again.' })
      .waitFor();
    expect(await page.evaluate(() => window.__fake.listeners('library'))).toBe(0);
    expect(await page.evaluate(() => window.__fake.listeners('confirm-quit'))).toBe(0);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('a deep link that comes before the catalogue is followed once it arrives', async () => {
    const p = await suite.open('/', {
      always: { ...signedIn.always, products: { hold: true } },
      once: { take_pending_link: [{ ok: null }, { ok: { kind: 'product', slug: 'tandrel' } }] },
    });
    const { page } = p;
    await page.locator('[data-testid="shell"]').waitFor();
    await page.waitForFunction(() => window.__fake.listeners('link') === 1);
    await page.evaluate(() => window.__fake.emit('link', null));
    await page.waitForFunction(
      () => window.__fake.calls.filter((c) => c.cmd === 'take_pending_link').length === 2,
    );
    expect(await page.locator('[data-route]').getAttribute('data-route')).toBe('home');
    await page.evaluate((list) => window.__fake.release('products', { ok: list }), [tandrel]);
    await page.locator('[data-route="product:tandrel"]').waitFor();
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('outside the launcher the page ends on sign-in with the rejection and listens to nothing', async () => {
    const p = await suite.open('/', null);
    const { page } = p;
    await page.getByRole('alert').filter({ hasText: 'not running in the launcher' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.platform)).toBe('other');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
