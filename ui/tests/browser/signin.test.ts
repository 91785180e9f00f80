import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';
import type { FakeScript } from './fakeBridge';

const ada = { user_id: 'u-1', email: 'ada@example.com', display_name: 'Ada Byron', staff: false };
const suite = browserSuite();

const signedOut: FakeScript = {
  always: {
    current_user: { ok: null },
    take_pending_link: { ok: null },
    products: { ok: [] },
    library_state: {
      ok: {
        platform: 'windows',
        installed: [],
        downloads: [],
        prefs: {},
        detected: {},
        settings: { auto_update: false },
      },
    },
  },
};

/** The pixels of a PNG that a browser's screenshot gives: 8 bits a channel, not interlaced. */
function pixels(png: Buffer): { width: number; height: number; channels: number; data: Buffer } {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = { 2: 3, 6: 4 }[png[25]];
  if (png[24] !== 8 || !channels || png[28] !== 0) throw new Error('an unexpected PNG');
  const chunks: Buffer[] = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT')
      chunks.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const row = width * channels;
  const data = Buffer.alloc(row * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (row + 1)];
    for (let x = 0; x < row; x++) {
      const v = raw[y * (row + 1) + 1 + x];
      const a = x >= channels ? data[y * row + x - channels] : 0;
      const b = y > 0 ? data[(y - 1) * row + x] : 0;
      const c = x >= channels && y > 0 ? data[(y - 1) * row + x - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      data[y * row + x] = (v + predicted) & 0xff;
    }
  }
  return { width, height, channels, data };
}

describe('start-up and sign-in', () => {
  // The page holds the sign-in screen drawn at build time. Where the launcher marked the page
  // (no stored session) the form shows before the script runs, and the script takes the same
  // elements over with what was typed into them; unmarked, the copy never shows.
  it.each([true, false])(
    'before its script runs, the page shows the sign-in form only when marked (%s)',
    async (marked) => {
      let letScriptGo!: () => void;
      const scriptHeld = new Promise<void>((ok) => (letScriptGo = ok));
      const p = await suite.open(
        '/',
        { ...signedOut, always: { ...signedOut.always, login: { hold: true } } },
        {
          waitUntil: 'commit',
          async prepare(page) {
            await page.route(
              (url) => url.pathname === '/',
              async (route) => {
                const response = await route.fetch();
                const page = await response.text();
                const body = marked ? page.replace('<html', '<html data-lt-first="sign-in"') : page;
                await route.fulfill({ response, body });
              },
            );
            await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
              await scriptHeld;
              await route.continue();
            });
          },
        },
      );
      const { page } = p;
      // The page and its style sheet are in; the script is not.
      await page.waitForFunction(
        () =>
          document.readyState !== 'loading' &&
          [...document.styleSheets].some((s) => s.cssRules.length > 0),
      );
      const form = page.locator('[data-testid="sign-in"]');
      expect(await form.isVisible()).toBe(marked);
      if (marked) {
        await page.getByLabel('Email').fill('ada@example.com');
        await page.getByLabel('Email').evaluate((e) => ((e as HTMLElement).dataset.early = 'yes'));
      }
      letScriptGo();
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'current_user'));
      await form.waitFor();
      expect(await form.count()).toBe(1);
      // What was typed before the script ran is what the app sends.
      if (!marked) await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password').fill('hunter2');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByRole('button', { name: 'Signing in' }).waitFor();
      const login = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === 'login'));
      expect(login?.args).toEqual({ email: 'ada@example.com', password: 'hunter2' });
      // The element typed into before the script ran is the one the app kept.
      if (marked)
        expect(
          await page.getByLabel('Email').evaluate((e) => (e as HTMLElement).dataset.early),
        ).toBe('yes');
      expect(await p.problems()).toEqual([]);
    },
  );

  // The grid behind the card is drawn with background layers alone (on the CPU an opacity and
  // a mask each cost a layer the size of the window): it looks as the grid shown at 60% under
  // a radial mask did, but for two levels of rounding.
  it('the grid behind the card looks as the faded, masked grid did', async () => {
    const p = await suite.open('/', signedOut, { reducedMotion: true });
    const { page } = p;
    const backdrop = page.locator('[data-testid="sign-in"] .backdrop');
    await page.locator('[data-testid="sign-in"] form').waitFor();
    await page.addStyleTag({
      content: '[data-testid="sign-in"] :is(.column, .drag) { visibility: hidden; }',
    });
    const now = pixels(await backdrop.screenshot());
    await page.addStyleTag({
      content: `[data-testid="sign-in"] .backdrop {
        background-image: linear-gradient(to right, #ffffff09 1px, transparent 1px),
          linear-gradient(to bottom, #ffffff09 1px, transparent 1px);
        background-size: 64px 64px;
        background-repeat: repeat;
        opacity: 0.6;
        mask-image: radial-gradient(70% 55% at 50% 0%, #000, transparent);
      }`,
    });
    const before = pixels(await backdrop.screenshot());
    expect([now.width, now.height]).toEqual([before.width, before.height]);
    let worst = 0;
    let brightest = 0;
    for (let i = 0; i < now.data.length; i++) {
      if (now.channels === 4 && i % 4 === 3) continue;
      worst = Math.max(worst, Math.abs(now.data[i] - before.data[i]));
      brightest = Math.max(brightest, now.data[i]);
    }
    expect(worst).toBeLessThanOrEqual(2);
    // The grid shows: its lines are lighter than the page's colour.
    expect(brightest).toBeGreaterThan(0x17 + 2);
    expect(await p.problems()).toEqual([]);
  });

  it('with reduced motion, every part of the sign-in screen comes in at once', async () => {
    const p = await suite.open('/', signedOut, { reducedMotion: true });
    const { page } = p;
    await page.locator('[data-testid="sign-in"]').waitFor();
    const delayed = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>('[data-testid="sign-in"] *')]
        .filter((e) => getComputedStyle(e).animationName !== 'none')
        .filter((e) => getComputedStyle(e).animationDelay !== '0s')
        .map((e) => `${e.className} ${getComputedStyle(e).animationDelay}`),
    );
    expect(delayed).toEqual([]);
  });

  it('checks the session first, then signs in with a password', async () => {
    const p = await suite.open('/', {
      ...signedOut,
      always: { ...signedOut.always, current_user: { hold: true }, login: { hold: true } },
    });
    const { page } = p;
    await page.getByRole('progressbar', { name: 'Loading' }).waitFor();
    expect(await page.locator('[data-testid="checking"]').count()).toBe(1);
    await page.evaluate(() => window.__fake.release('current_user', { ok: null }));

    await page.getByLabel('Email').fill('ada@example.com');
    const submit = page.getByRole('button', { name: 'Sign in', exact: true });
    // Trying without a password tells what is missing, on the field it is missing from.
    await submit.click();
    await page.getByRole('alert').getByText('Enter your password.').waitFor();
    expect(await page.getByLabel('Password').getAttribute('aria-invalid')).toBe('true');
    await page.getByLabel('Password').fill('hunter2');
    await submit.click();
    await page.getByRole('button', { name: 'Signing in' }).waitFor();
    expect(await page.getByLabel('Email').isDisabled()).toBe(true);
    await page.evaluate((me) => window.__fake.release('login', { ok: me }), ada);
    await page.locator('[data-testid="shell"]').waitFor();
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd));
    expect(calls.slice(0, 3)).toEqual(['current_user', 'take_pending_link', 'login']);
    expect(calls).toContain('products');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });

  it('the web view checks the form before anything is sent', async () => {
    const p = await suite.open('/', signedOut);
    const { page } = p;
    const email = page.getByLabel('Email');
    await email.fill('not an address');
    await page.getByLabel('Password').fill('pw');
    // The browser's own check refuses the submission with an "invalid" event on the field.
    await email.evaluate((e) =>
      e.addEventListener('invalid', () => e.setAttribute('data-refused', ''), { once: true }),
    );
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('input[data-refused]').waitFor();
    expect(await page.evaluate(() => window.__fake.calls.map((c) => c.cmd))).not.toContain('login');
    expect(
      await page.getByLabel('Email').evaluate((e) => (e as HTMLInputElement).validity.valid),
    ).toBe(false);
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});

// Every mode and state of the screen, at both window sizes, for review by eye.
const states: Array<{
  name: string;
  script?: Partial<FakeScript['always']>;
  steps: (page: import('playwright-core').Page) => Promise<void>;
}> = [
  { name: 'password', steps: async () => {} },
  {
    name: 'password-error',
    script: { login: { err: { code: 'invalid_credentials', message: 'bad' } } },
    steps: async (page) => {
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password').fill('wrong');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'password-busy',
    script: { login: { hold: true } },
    steps: async (page) => {
      await page.getByLabel('Email').fill('ada@example.com');
      await page.getByLabel('Password').fill('pw');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByRole('button', { name: 'Signing in' }).waitFor();
    },
  },
  {
    name: 'browser',
    script: { start_browser_sign_in: { ok: null } },
    steps: async (page) => {
      await page.getByRole('button', { name: 'Sign in with your browser' }).click();
      await page.getByText('Finish signing in in your browser').waitFor();
    },
  },
  {
    name: 'browser-error',
    script: {
      start_browser_sign_in: { ok: null },
      finish_browser_sign_in: { err: { code: 'invalid_code', message: 'bad code' } },
    },
    steps: async (page) => {
      await page.getByRole('button', { name: 'Sign in with your browser' }).click();
      await page.getByLabel("Didn't come back? Paste the code from the browser").fill('abc-123');
      await page.getByRole('button', { name: 'Sign in with code' }).click();
      await page.getByRole('alert').waitFor();
    },
  },
  {
    name: 'browser-busy',
    script: { start_browser_sign_in: { ok: null }, finish_browser_sign_in: { hold: true } },
    steps: async (page) => {
      await page.getByRole('button', { name: 'Sign in with your browser' }).click();
      await page.getByLabel("Didn't come back? Paste the code from the browser").fill('abc-123');
      await page.getByRole('button', { name: 'Sign in with code' }).click();
      await page.getByRole('button', { name: 'Signing in' }).waitFor();
    },
  },
  {
    name: 'notice',
    script: {
      current_user: {
        err: { code: 'keychain', message: 'secure storage error: the keyring is locked' },
      },
    },
    steps: async (page) => {
      await page.getByRole('alert').waitFor();
    },
  },
];

describe('sign-in screenshots', () => {
  for (const size of [
    { width: 960, height: 640 },
    { width: 1200, height: 800 },
  ]) {
    for (const s of states) {
      it(`${s.name} at ${size.width}x${size.height}`, async () => {
        const p = await suite.open(
          '/',
          { always: { ...signedOut.always, ...(s.script as FakeScript['always']) } },
          size,
        );
        await p.page.locator('[data-testid="sign-in"]').waitFor();
        await s.steps(p.page);
        // The pointer leaves the control it clicked, which the new state may have put something
        // else under: whether that shows hovered would depend on when the browser looks again.
        await p.page.mouse.move(0, 0);
        await shoot(p.page, `sign-in-${s.name}-${size.width}x${size.height}`);
        expect(await p.problems()).toEqual([]);
        await p.page.close();
      });
    }
  }
});
