import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { DownloadEntry } from '../lib/types';
import { libraryStore } from '../state/library.svelte';
import { navigation } from '../state/navigation.svelte';
import { session } from '../state/session.svelte';
import { toast } from '../state/toast.svelte';
import { deferred, fake, settle } from '../test/fakeBridge';
import { ada, bob, row, snapshot } from '../test/fixtures';
import { button, render } from '../test/render';
import AccountMenu from './AccountMenu.svelte';
import QuitDialog from './QuitDialog.svelte';
import RestartToast from './RestartToast.svelte';
import Shell from './Shell.svelte';
import TopBar from './TopBar.svelte';
import { widgetView } from './widget';

const noop = async () => {};

beforeEach(() => {
  session.user = ada;
  toast.message = null;
  navigation.pending = null;
  while (navigation.route !== 'home') navigation.back();
});
afterEach(() => {
  libraryStore.snapshot = snapshot();
});

describe('job widget', () => {
  it.each<[string, DownloadEntry[], string | null, string]>([
    ['no rows, no widget', [], null, ''],
    [
      'none active: the first row',
      [row('a', { phase: 'queued' }), row('b', { paused: true })],
      'a +1',
      'queued',
    ],
    [
      'the running row and the others',
      [row('a', { phase: 'queued' }), row('b', { done: 33, total: 100 }), row('c', { error: 'x' })],
      'b +2',
      '33%',
    ],
    ['downloading without a size shows the phase', [row('a', { total: 0 })], 'a', 'downloading'],
    ['paused', [row('a', { paused: true, done: 5 })], 'a', 'Paused'],
    ['failed', [row('a', { error: 'disk full' })], 'a', 'Failed'],
    ['done past total is 100%', [row('a', { done: 150, total: 100 })], 'a', '100%'],
  ])('%s', (_n, downloads, name, state) => {
    libraryStore.snapshot = snapshot({ downloads });
    const { target } = render(TopBar, { onSignOut: noop });
    const widget = target.querySelector('[data-testid="job-widget"]');
    if (name === null) {
      expect(widget).toBeNull();
      return;
    }
    // The count and the state are drawn from attributes, apart from the text that names it.
    const drawn = (sel: string) => widget!.querySelector(sel)?.getAttribute('data-text') ?? '';
    // A long name may be cut; the count beside it never is.
    expect(widget!.querySelector('.name')!.textContent + drawn('.others')).toBe(name);
    expect(drawn('.state')).toBe(state);
    // Its name starts with the drawn name and says where it leads, whatever the job's state.
    const shown = downloads.find((d) => d.slug === name.split(' ')[0])!;
    expect(widget!.getAttribute('aria-label')).toBe(`${shown.name}, open page`);
  });

  it('keeps its name while the job moves on', () => {
    libraryStore.snapshot = snapshot({ downloads: [row('a', { name: 'Tandrel', done: 10 })] });
    const { target } = render(TopBar, { onSignOut: noop });
    const widget = target.querySelector('[data-testid="job-widget"]')!;
    const names = [{ done: 60 }, { phase: 'verifying' as const }, { paused: true }].map((over) => {
      libraryStore.snapshot = snapshot({ downloads: [row('a', { name: 'Tandrel', ...over })] });
      flushSync();
      return widget.getAttribute('aria-label');
    });
    expect(names).toEqual(Array(3).fill('Tandrel, open page'));
  });

  it.each<[DownloadEntry, string, string]>([
    [row('a', { name: 'Tandrel', paused: true, error: 'x' }), 'Tandrel: paused', 'fault'],
    [row('a', { name: 'Tandrel', paused: true }), 'Tandrel: paused', 'hold'],
    [row('a', { name: 'Tandrel', error: 'x' }), 'Tandrel: failed', 'fault'],
    [row('a', { name: 'Tandrel', phase: 'verifying' }), 'Tandrel: verifying', 'wait'],
  ])('tooltip and meter of %j', (r, tooltip, state) => {
    expect(widgetView(r)).toMatchObject({ tooltip, state });
  });
});

describe('tabs', () => {
  it.each([
    ['home', 'Library'],
    ['product:tandrel', 'Library'],
    ['updates', 'Updates'],
    ['settings', null],
  ])('on %s the current tab is %s', (route, tab) => {
    navigation.go(route);
    const { target } = render(TopBar, { onSignOut: noop });
    const current = target.querySelector('[aria-current="page"]');
    expect(current?.textContent?.trim() ?? null).toBe(tab);
    expect(target.querySelector('.chip')).toBeNull();
  });
});

describe('account menu', () => {
  function openMenu(target: HTMLElement) {
    target.querySelector<HTMLButtonElement>('[aria-label="Account"]')!.click();
    flushSync();
  }

  it('closes before it acts and turns a failure into a toast', async () => {
    const { target } = render(AccountMenu, { onSignOut: noop });
    await settle();
    openMenu(target);
    const answer = deferred<null>();
    fake.once('reveal_log_file', answer);
    button(target, 'Show log file').click();
    flushSync();
    expect(target.querySelector('[role="menu"]')).toBeNull();
    answer.reject({ code: 'no_log', message: "there's no log file yet" });
    await settle();
    expect(toast.message).toBe("there's no log file yet");

    openMenu(target);
    fake.once('copy_diagnostics', { ok: null });
    button(target, 'Copy diagnostics').click();
    await settle();
    expect(toast.message).toBe('Diagnostics copied');

    openMenu(target);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(target.querySelector('[role="menu"]')).toBeNull();
  });

  it('follows the menu-button pattern from the keyboard', async () => {
    const after = document.createElement('button');
    const { target } = render(AccountMenu, { onSignOut: noop });
    document.body.append(after);
    await settle();
    const trigger = target.querySelector<HTMLButtonElement>('button[aria-label="Account"]')!;
    const key = (key: string, mods: KeyboardEventInit = {}) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
      document.activeElement!.dispatchEvent(e);
      flushSync();
      return e.defaultPrevented;
    };
    const focused = () => (document.activeElement as HTMLElement).textContent!.trim();
    const labels = [
      'Account & licenses',
      'Settings',
      'Copy diagnostics',
      'Show log file',
      'Sign out',
    ];

    trigger.focus();
    // A key pressed with a modifier is someone else's (Alt+Down, Ctrl+End): left alone.
    for (const [k, mods] of [
      ['ArrowDown', { altKey: true }],
      ['ArrowUp', { ctrlKey: true }],
    ] as const)
      expect(key(k, mods)).toBe(false);
    await settle();
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    key('ArrowUp');
    await settle();
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(focused()).toBe('Sign out');
    // Only the trigger is a tab stop: Tab leaves the menu.
    expect(
      [...target.querySelectorAll('[role="menuitem"]')].every(
        (i) => (i as HTMLElement).tabIndex === -1,
      ),
    ).toBe(true);
    const walk = ['ArrowDown', 'ArrowDown', 'End', 'Home', 'ArrowUp', 'ArrowUp'].map(
      (k) => (key(k), focused()),
    );
    expect(walk).toEqual([labels[0], labels[1], labels[4], labels[0], labels[4], labels[3]]);
    const modified = (
      [
        ['ArrowDown', { altKey: true }],
        ['Home', { ctrlKey: true }],
        ['End', { shiftKey: true }],
        ['ArrowUp', { metaKey: true }],
      ] as const
    ).map(([k, mods]) => [key(k, mods), focused()]);
    expect(modified).toEqual(Array(4).fill([false, labels[3]]));
    key('Escape');
    expect(target.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);

    key('ArrowDown');
    await settle();
    expect(focused()).toBe(labels[0]);
    // Focus moving elsewhere (Tab away) closes the menu.
    after.focus();
    flushSync();
    expect(target.querySelector('[role="menu"]')).toBeNull();
  });

  it('shows the e-mail for a user without a display name, the staff badge and the version', async () => {
    session.user = bob;
    fake.once('plugin:app|version', { ok: '0.2.6' });
    const { target } = render(AccountMenu, { onSignOut: noop });
    await settle();
    openMenu(target);
    const menu = target.querySelector('[role="menu"]')!;
    expect(menu.querySelector('.name')!.textContent).toBe('bob.stone@example.com');
    expect(target.querySelector<HTMLElement>('.avatar')!.dataset.initials).toBe('BS');
    expect(menu.textContent).toContain('Staff');
    expect(menu.querySelector('.version')!.textContent).toBe('Loomtide 0.2.6');
  });
});

describe('quit dialog', () => {
  it.each([
    [['Tandrel'], 'Tandrel is still downloading or installing. Quitting pauses it;'],
    [
      ['Tandrel', 'Brisk'],
      'Tandrel and Brisk are still downloading or installing. Quitting pauses them;',
    ],
    [['A', 'B', 'C'], 'A, B and C are still'],
  ])('names %j', async (names, text) => {
    const { target } = render(QuitDialog, {});
    await settle();
    fake.emit('confirm-quit', names);
    flushSync();
    expect(
      target.querySelector('[role="alertdialog"] .text')!.textContent!.replace(/\s+/g, ' '),
    ).toContain(text);
    button(target, 'Keep open').click();
    flushSync();
    expect(target.querySelector('[role="alertdialog"]')).toBeNull();
  });
});

describe('quit dialog after Restart', () => {
  const busy = { code: 'busy', message: 'wait for the current download to finish first' };
  const dialogText = (target: HTMLElement) =>
    [
      target.querySelector('[role="alertdialog"] .title')?.textContent,
      target.querySelector('[role="alertdialog"] .text')?.textContent!.replace(/\s+/g, ' ').trim(),
      target.querySelectorAll('[role="alertdialog"] button')[1]?.textContent!.trim(),
    ] as const;
  const restartWords = [
    'Restart Loomtide?',
    "Tandrel is still downloading or installing. Restarting pauses it; what's already downloaded is kept, and you can carry on once Loomtide has restarted.",
    'Restart anyway',
  ];
  const quitWords = [
    'Quit Loomtide?',
    "Tandrel is still downloading or installing. Quitting pauses it; what's already downloaded is kept, and you can carry on the next time you open Loomtide.",
    'Quit anyway',
  ];

  // The launcher refuses the restart ("busy") and asks (confirm-quit); the two may arrive in
  // either order. A restart it carried out asks nothing, so a later question is about quitting.
  it.each([
    ['the question before the refusal', 'event first', restartWords],
    ['the refusal before the question', 'refusal first', restartWords],
    ['a restart that was answered', 'answered', quitWords],
  ])('%s', async (_, order, words) => {
    const answer = deferred();
    fake.once('pending_update', { ok: '0.3.0' });
    fake.once('restart_to_update', answer);
    const { target } = render(RestartToast, {});
    const dialog = render(QuitDialog, {}).target;
    await settle();
    button(target, 'Restart').click();
    if (order === 'event first') fake.emit('confirm-quit', ['Tandrel']);
    if (order === 'answered') answer.resolve(null);
    else answer.reject(busy);
    await settle();
    if (order !== 'event first') fake.emit('confirm-quit', ['Tandrel']);
    flushSync();
    expect(dialogText(dialog)).toEqual(words);

    // A close asked for afterwards is a quit again.
    button(dialog, 'Keep open').click();
    fake.emit('confirm-quit', ['Tandrel']);
    flushSync();
    expect(dialogText(dialog)).toEqual(quitWords);
  });
});

describe('quit dialog focus', () => {
  it('takes the focus, keeps it inside, silences the page behind and gives it back', async () => {
    const behind = document.createElement('button');
    behind.textContent = 'Behind';
    document.body.append(behind);
    behind.focus();
    const { target } = render(QuitDialog, {});
    await settle();
    fake.emit('confirm-quit', ['Tandrel']);
    flushSync();
    const keep = button(target, 'Keep open');
    const quit = button(target, 'Quit anyway');
    expect(document.activeElement).toBe(keep);
    expect(behind.closest('[inert]')).not.toBeNull();
    const tab = (shiftKey = false) =>
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }),
      );
    tab();
    expect(document.activeElement).toBe(quit);
    tab();
    expect(document.activeElement).toBe(keep);
    tab(true);
    expect(document.activeElement).toBe(quit);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(target.querySelector('[role="alertdialog"]')).toBeNull();
    expect(behind.closest('[inert]')).toBeNull();
    expect(document.activeElement).toBe(behind);
  });
});

describe('announcements', () => {
  it('toasts speak through live regions that are in place before their text', async () => {
    const { target, destroy } = render(Shell, { onSignOut: noop });
    await settle();
    flushSync();
    const regions = [...target.querySelectorAll('[role="status"]')];
    const region = (text: string) => regions.filter((r) => r.textContent!.includes(text));
    expect(region('Diagnostics copied')).toEqual([]);
    toast.show('Diagnostics copied');
    await settle();
    flushSync();
    expect(region('Diagnostics copied')).toHaveLength(1);
    fake.emit('update-ready', '0.3.0');
    flushSync();
    expect(region('Ready. Restart to finish updating.')).toHaveLength(1);
    destroy();
  });
});

describe('announcements while a question is open', () => {
  it("a job's end is still said, and the region is never inert", async () => {
    const { target, destroy } = render(Shell, { onSignOut: noop });
    await settle();
    fake.emit('confirm-quit', ['Kelpline']);
    flushSync();
    expect(target.querySelector('[role="alertdialog"]')).not.toBeNull();
    fake.emit('job', { slug: 'kelpline', name: 'Kelpline', outcome: 'finished', error: null });
    flushSync();
    const region = target.querySelector<HTMLElement>('[data-testid="announcer"]')!;
    expect(region.textContent).toContain('Kelpline finished.');
    expect(region.closest('[inert]')).toBeNull();
    // The page behind is still out of reach.
    expect(target.querySelector('header')!.closest('[inert]')).not.toBeNull();
    destroy();
  });
});

describe('restart toast', () => {
  it('listens before it asks, so an update stored meanwhile is shown', async () => {
    const pending = deferred<string | null>();
    fake.once('pending_update', pending);
    const { target } = render(RestartToast, {});
    await settle();
    expect(fake.listeners('update-ready')).toBe(1);
    fake.emit('update-ready', '0.3.0');
    pending.resolve(null);
    await settle();
    flushSync();
    expect(target.textContent).toContain('Loomtide 0.3.0');
  });
});
