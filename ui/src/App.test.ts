import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import App from './App.svelte';
import { deferred, fake, settle } from './test/fakeBridge';
import { ada, product, row, snapshot } from './test/fixtures';
import { button, render } from './test/render';
import { saveProductsCache } from './state/cache';
import { navigation } from './state/navigation.svelte';
import { session } from './state/session.svelte';

async function start() {
  const app = render(App, {});
  await settle();
  flushSync();
  return app;
}

const shown = (root: HTMLElement) =>
  root.querySelector('[data-testid="shell"]')
    ? 'shell'
    : root.querySelector('[data-testid="sign-in"]')
      ? 'sign-in'
      : 'checking';

let app: Awaited<ReturnType<typeof start>> | undefined;

beforeEach(() => {
  session.user = null;
  session.notice = null;
  navigation.pending = null;
  while (navigation.route !== 'home') navigation.back();
  fake.always('products', { ok: [product('tandrel')] }).always('library_state', { ok: snapshot() });
  fake.always('take_pending_link', { ok: null });
});

afterEach(() => {
  app?.destroy();
  app = undefined;
});

// What the session check may answer, and the screen and error each leaves.
const sessionAnswers = [
  [{ ok: ada }, 'shell', null],
  [{ ok: null }, 'sign-in', null],
  [
    { err: { code: 'keychain', message: 'secure storage error: locked' } },
    'sign-in',
    'secure storage error: locked',
  ],
] as const;

describe('App', () => {
  it.each(sessionAnswers)('current_user %j shows the %s', async (answer, screen, error) => {
    fake.once('current_user', answer as never);
    app = await start();
    expect(shown(app.target)).toBe(screen);
    expect(app.target.querySelector('[role="alert"]')?.textContent?.trim() ?? null).toBe(error);
  });

  // The launcher found no stored session: the sign-in screen is up before the session check
  // answers, and what the check brings still counts.
  it.each(sessionAnswers)(
    'told no session is stored, shows the sign-in screen at once; then %j shows the %s',
    async (answer, screen, error) => {
      const user = deferred();
      fake.once('current_user', user);
      app = render(App, { first: 'sign-in' });
      expect(shown(app.target)).toBe('sign-in');
      expect(fake.calls.map((c) => c.cmd)).toContain('current_user');
      if ('ok' in answer) user.resolve(answer.ok);
      else user.reject(answer.err);
      await settle();
      flushSync();
      expect(shown(app.target)).toBe(screen);
      expect(app.target.querySelector('[role="alert"]')?.textContent?.trim() ?? null).toBe(error);
    },
  );

  it('marks its drag regions with the empty value, so a press on a control never drags', async () => {
    const user = deferred();
    fake.once('current_user', user);
    app = render(App, {});
    const marks = () =>
      [...app!.target.querySelectorAll('[data-lt-drag-region]')].map((e) =>
        e.getAttribute('data-lt-drag-region'),
      );
    expect(shown(app.target)).toBe('checking');
    expect(marks()).toEqual(['']);
    user.resolve(null);
    await settle();
    flushSync();
    expect(shown(app.target)).toBe('sign-in');
    expect(marks()).toEqual(['']);
  });

  it('after every change of screen the keyboard is on the new heading', async () => {
    fake.once('current_user', { ok: ada });
    fake.always('logout', { ok: null });
    app = await start();
    await settle();
    flushSync();
    const heading = () => {
      const now = document.activeElement as HTMLElement;
      return `${now.tagName} ${now.textContent!.trim()}`;
    };
    expect(heading()).toBe('H1 Welcome back, Ada.');
    button(app.target, 'Details').click();
    flushSync();
    expect(heading()).toBe('H1 Tandrel');
    const fromMenu = async (item: string) => {
      app!.target.querySelector<HTMLButtonElement>('[aria-label="Account"]')!.click();
      flushSync();
      button(app!.target, item).click();
      await settle();
      flushSync();
    };
    await fromMenu('Settings');
    expect(heading()).toBe('H1 Settings');
    await fromMenu('Sign out');
    expect(heading()).toBe('H1 Sign in');
  });

  it('when a snapshot takes the focused control away, the keyboard goes on to the next control', async () => {
    fake.once('current_user', { ok: ada });
    fake.always('library_state', { ok: snapshot({ downloads: [row('tandrel')] }) });
    app = await start();
    await settle();
    flushSync();
    app.target.querySelector<HTMLElement>('[data-testid="job-widget"]')!.focus();
    fake.emit('library', snapshot());
    flushSync();
    await settle();
    await new Promise((ok) => setTimeout(ok));
    expect(app.target.querySelector('[data-testid="job-widget"]')).toBeNull();
    expect(document.activeElement!.getAttribute('aria-label')).toBe('Account');
  });

  it('signed-out returns to sign-in with the notice and keeps the cache', async () => {
    fake.once('current_user', { ok: ada });
    app = await start();
    await settle();
    expect(fake.listeners('library')).toBe(1);
    fake.emit('signed-out', 'Your session ended. Sign in again.');
    flushSync();
    expect(shown(app.target)).toBe('sign-in');
    expect(app.target.querySelector('[role="alert"]')?.textContent?.trim()).toBe(
      'Your session ended. Sign in again.',
    );
    expect(fake.listeners('library')).toBe(0);
    expect(localStorage.getItem('loomtide.products.u-1')).not.toBeNull();
  });

  it('signing out clears every cached list; a failed sign-out changes nothing', async () => {
    fake.once('current_user', { ok: ada });
    saveProductsCache('u-9', [product('other')]);
    app = await start();
    fake.once(
      'logout',
      { err: { code: 'network', message: "couldn't reach the Loomtide servers" } },
      { ok: null },
    );
    const signOut = () => {
      app!.target.querySelector<HTMLButtonElement>('[aria-label="Account"]')!.click();
      flushSync();
      button(app!.target, 'Sign out').click();
    };
    signOut();
    await settle();
    flushSync();
    expect(shown(app.target)).toBe('shell');
    expect(app.target.querySelector('[data-testid="notice-toast"]')?.textContent?.trim()).toBe(
      "couldn't reach the Loomtide servers",
    );
    signOut();
    await settle();
    flushSync();
    expect(shown(app.target)).toBe('sign-in');
    expect(app.target.querySelector('[role="alert"]')).toBeNull();
    expect(localStorage.length).toBe(0);
  });

  it('takes a stored link once it listens, and again on each link event', async () => {
    fake.once('current_user', { ok: null });
    fake.once('take_pending_link', { ok: { kind: 'updates' } });
    app = await start();
    expect(fake.listeners('link')).toBe(1);
    expect(navigation.pending).toEqual({ kind: 'updates' });
    fake.once('take_pending_link', { ok: { kind: 'library' } });
    fake.emit('link', null);
    await settle();
    expect(navigation.pending).toEqual({ kind: 'library' });
    app.destroy();
    app = undefined;
    expect(fake.listeners()).toBe(0);
  });
});
