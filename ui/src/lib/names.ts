/** The first word of the user's display name, which the library's greeting uses; may be empty. */
export function firstNameOf(displayName: string | null | undefined): string {
  return (displayName ?? '').split(' ')[0];
}
