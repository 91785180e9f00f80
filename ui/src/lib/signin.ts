import { errorCode, errorMessage } from './bridge';

const TEXTS: Record<string, string> = {
  invalid_credentials: 'Incorrect email or password.',
  email_not_verified:
    'Verify your email address first: open the link we sent when you created your account.',
  account_disabled: "This account is disabled. Contact support if you think that's a mistake.",
  rate_limited: 'Too many sign-in attempts. Wait a few minutes and try again.',
  network: "Couldn't reach the server. Check your internet connection.",
  invalid_code: "That sign-in code didn't work. Choose Sign in with your browser to get a new one.",
  browser: "Couldn't open your browser.",
};

/** The text shown for a failed sign-in: ours for the codes we know, else the launcher's. */
export function signInErrorText(error: unknown): string {
  const code = errorCode(error);
  return (
    (code !== undefined && Object.hasOwn(TEXTS, code) ? TEXTS[code] : undefined) ??
    errorMessage(error)
  );
}

/** The text for a failure that came back as a code and a message (the browser sign-in event). */
export function signInFailureText(code: string, message: string): string {
  return Object.hasOwn(TEXTS, code) ? TEXTS[code] : message;
}
