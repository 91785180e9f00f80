import { flushSync } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { deferred, fake, settle } from '../test/fakeBridge';
import { ada, bob } from '../test/fixtures';
import { button, render, type } from '../test/render';
import type { Me } from '../lib/types';
import SignInScreen from './SignInScreen.svelte';
import { signInErrorText, signInFailureText } from '../lib/signin';

function screen(initialError: string | null = null) {
  const onSignedIn = vi.fn<(user: Me) => void>();
  const { target, destroy } = render(SignInScreen, { onSignedIn, initialError });
  const inputs = () => [...target.querySelectorAll('input')];
  const error = () => target.querySelector('[role="alert"]')?.textContent?.trim() ?? null;
  const mode = () => target.querySelector('[data-mode]')!.getAttribute('data-mode');
  const submit = () => target.querySelector<HTMLButtonElement>('button[type="submit"]')!;
  return { target, destroy, onSignedIn, inputs, error, mode, submit };
}

async function toBrowserMode(s: ReturnType<typeof screen>) {
  fake.once('start_browser_sign_in', { ok: null });
  button(s.target, 'Sign in with your browser').click();
  await settle();
  flushSync();
  expect(s.mode()).toBe('browser');
}

describe('error texts', () => {
  it.each([
    ['invalid_credentials', 'Incorrect email or password.'],
    [
      'email_not_verified',
      'Verify your email address first: open the link we sent when you created your account.',
    ],
    [
      'account_disabled',
      "This account is disabled. Contact support if you think that's a mistake.",
    ],
    ['rate_limited', 'Too many sign-in attempts. Wait a few minutes and try again.'],
    ['network', "Couldn't reach the server. Check your internet connection."],
    [
      'invalid_code',
      "That sign-in code didn't work. Choose Sign in with your browser to get a new one.",
    ],
    ['browser', "Couldn't open your browser."],
    ['no_browser_sign_in', 'the launcher says so'],
    ['keychain', 'the launcher says so'],
    ['toString', 'the launcher says so'],
  ])('%s', (code, text) => {
    expect(signInErrorText({ code, message: 'the launcher says so' })).toBe(text);
    expect(signInFailureText(code, 'the launcher says so')).toBe(text);
  });

  it('shows a framework rejection as its text', () => {
    expect(signInErrorText('invalid args `email` for command `login`')).toBe(
      'invalid args `email` for command `login`',
    );
  });
});

describe('password mode', () => {
  it('nothing is invalid before the user tries, and Sign in stays in reach of Tab', () => {
    const s = screen();
    const [email, password] = s.inputs();
    expect(email.type).toBe('email');
    expect(email.autocomplete).toBe('username');
    expect(password.autocomplete).toBe('current-password');
    for (const field of [email, password]) {
      expect(field.getAttribute('aria-required')).toBe('true');
      // A required field is :invalid while empty, and read out as an invalid entry.
      expect(field.required).toBe(false);
      expect(field.matches(':invalid')).toBe(false);
      expect(field.hasAttribute('aria-invalid')).toBe(false);
    }
    expect(s.submit().disabled).toBe(false);
  });

  it.each<[string, string, string, string[]]>(
    [
      ['both empty', '', '', 'Enter your email and password.'],
      ['no email', '', 'pw', 'Enter your email.'],
      ['no password', 'ada@example.com', '', 'Enter your password.'],
    ].map(([what, e, p, text]) => [what, e, p, [text]]),
  )(
    'a missing field is told when the user tries: %s',
    async (_, emailText, passwordText, [text]) => {
      const s = screen();
      const [email, password] = s.inputs();
      if (emailText) type(email, emailText);
      if (passwordText) type(password, passwordText);
      s.submit().click();
      await settle();
      flushSync();
      expect(s.error()).toBe(text);
      expect(fake.commands()).not.toContain('login');
      const invalid = [email, password].filter((f) => f.getAttribute('aria-invalid') === 'true');
      expect(invalid).toEqual([email, password].filter((f) => f.value === ''));
      expect(document.activeElement).toBe(invalid[0]);
      // Filling it in takes the mark away.
      type(invalid[0], 'x');
      flushSync();
      expect(invalid[0].hasAttribute('aria-invalid')).toBe(false);
      s.destroy();
    },
  );

  it('sends what was typed, is busy while waiting and hands over the user', async () => {
    const s = screen('Your session ended. Sign in again.');
    expect(s.error()).toBe('Your session ended. Sign in again.');
    const answer = deferred<Me>();
    fake.once('login', answer);
    const [email, password] = s.inputs();
    type(email, 'ada@example.com');
    type(password, ' secret ');
    s.submit().click();
    await settle();
    flushSync();
    expect(fake.calls).toEqual([
      { cmd: 'login', args: { email: 'ada@example.com', password: ' secret ' } },
    ]);
    expect(s.error()).toBeNull();
    expect(s.submit().textContent).toContain('Signing in');
    expect(s.submit().getAttribute('aria-busy')).toBe('true');
    expect(s.submit().querySelector('[role="progressbar"]')).not.toBeNull();
    expect(s.target.querySelector('[role="status"]')!.textContent).toBe('Signing in');
    // A second press while the first waits sends nothing.
    s.submit().click();
    await settle();
    expect(fake.commands()).toEqual(['login']);
    expect(email.disabled && password.disabled).toBe(true);
    expect(button(s.target, 'Sign in with your browser').disabled).toBe(true);
    answer.resolve(ada);
    await settle();
    expect(s.onSignedIn).toHaveBeenCalledWith(ada);
  });

  it('shows a failure, keeps the typed values and frees the form', async () => {
    const s = screen();
    fake.once('login', { err: { code: 'invalid_credentials', message: 'bad' } });
    const [email, password] = s.inputs();
    type(email, 'ada@example.com');
    type(password, 'wrong');
    s.submit().click();
    await settle();
    flushSync();
    expect(s.error()).toBe('Incorrect email or password.');
    expect(email.value).toBe('ada@example.com');
    expect(s.submit().disabled).toBe(false);
    expect(s.onSignedIn).not.toHaveBeenCalled();
  });

  it('buttons that only act never submit the form', async () => {
    const s = screen();
    const [email, password] = s.inputs();
    type(email, 'ada@example.com');
    type(password, 'pw');
    fake.once('start_browser_sign_in', { err: { code: 'browser', message: 'no browser' } });
    button(s.target, 'Sign in with your browser').click();
    await settle();
    flushSync();
    expect(fake.commands()).toEqual(['start_browser_sign_in']);
    expect(s.error()).toBe("Couldn't open your browser.");
    expect(s.mode()).toBe('password');
  });
});

describe('browser mode', () => {
  it('needs a code beyond spaces, sends it as typed and keeps the mode on failure', async () => {
    const s = screen();
    await toBrowserMode(s);
    const [code] = s.inputs();
    expect(code.autocomplete).toBe('off');
    type(code, '   ');
    s.submit().click();
    await settle();
    flushSync();
    expect(s.error()).toBe('Paste the code from the browser.');
    expect(code.getAttribute('aria-invalid')).toBe('true');
    expect(fake.commands()).not.toContain('finish_browser_sign_in');
    type(code, ' abc ');
    fake.once('finish_browser_sign_in', {
      err: {
        code: 'no_browser_sign_in',
        message: 'No browser sign-in is waiting. Choose Sign in with your browser again.',
      },
    });
    s.submit().click();
    await settle();
    flushSync();
    expect(fake.calls.at(-1)).toEqual({ cmd: 'finish_browser_sign_in', args: { code: ' abc ' } });
    expect(s.error()).toBe(
      'No browser sign-in is waiting. Choose Sign in with your browser again.',
    );
    expect(s.mode()).toBe('browser');
  });

  it('"Open the browser again" empties the code and clears the error', async () => {
    const s = screen();
    await toBrowserMode(s);
    type(s.inputs()[0], 'abc');
    fake.once('finish_browser_sign_in', { err: { code: 'invalid_code', message: 'x' } });
    s.submit().click();
    await settle();
    flushSync();
    expect(s.error()).toBe(
      "That sign-in code didn't work. Choose Sign in with your browser to get a new one.",
    );
    fake.once('start_browser_sign_in', { ok: null });
    button(s.target, 'Open the browser again').click();
    flushSync();
    expect(s.error()).toBeNull();
    expect(s.inputs()[0].value).toBe('');
    await settle();
    expect(s.mode()).toBe('browser');
    expect(fake.commands().filter((c) => c !== 'finish_browser_sign_in')).toEqual([
      'start_browser_sign_in',
      'start_browser_sign_in',
    ]);
  });

  it('"Use a password" goes back with the typed values and cancels quietly', async () => {
    const s = screen();
    const [email, password] = s.inputs();
    type(email, 'ada@example.com');
    type(password, 'pw');
    await toBrowserMode(s);
    fake.once('cancel_browser_sign_in', { err: 'ignored' });
    button(s.target, 'Use a password').click();
    await settle();
    flushSync();
    expect(s.mode()).toBe('password');
    expect(s.inputs().map((i) => i.value)).toEqual(['ada@example.com', 'pw']);
    expect(s.error()).toBeNull();
    expect(fake.commands().at(-1)).toBe('cancel_browser_sign_in');
  });
});

describe('browser-sign-in event', () => {
  it('signs in from either mode and shows a failure without changing the mode', async () => {
    const s = screen();
    await settle();
    fake.emit('browser-sign-in', {
      status: 'failed',
      code: 'wrong_browser_sign_in',
      message: 'started elsewhere',
    });
    flushSync();
    expect(s.error()).toBe('started elsewhere');
    expect(s.mode()).toBe('password');
    fake.emit('browser-sign-in', { status: 'signed_in', user: bob });
    expect(s.onSignedIn).toHaveBeenCalledWith(bob);
    s.destroy();
    expect(fake.listeners('browser-sign-in')).toBe(0);
  });

  it('once one sign-in succeeded, a slower one is ignored', async () => {
    const s = screen();
    const login = deferred<Me>();
    fake.once('login', login);
    const [email, password] = s.inputs();
    type(email, 'ada@example.com');
    type(password, 'pw');
    s.submit().click();
    await settle();
    fake.emit('browser-sign-in', { status: 'signed_in', user: bob });
    login.resolve(ada);
    await settle();
    expect(s.onSignedIn.mock.calls).toEqual([[bob]]);
  });

  it('links to the account site and ignores their failures', async () => {
    const s = screen();
    fake.once('open_web_page', { err: 'x' }, { ok: null });
    button(s.target, 'Create an account').click();
    button(s.target, 'Forgot password?').click();
    await settle();
    expect(fake.calls).toEqual([
      { cmd: 'open_web_page', args: { path: '/register' } },
      { cmd: 'open_web_page', args: { path: '/forgot-password' } },
    ]);
    expect(s.error()).toBeNull();
  });
});
