/** The library's greeting, by the first word of the user's display name. */
export function greeting(displayName: string | null | undefined): string {
  const first = (displayName ?? '').split(' ')[0];
  return first ? `Welcome back, ${first}.` : 'Welcome back.';
}
