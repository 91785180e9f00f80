/** Up to two initials: the first characters of the first two parts of `name`. */
export function initials(name: string): string {
  return name
    .split(/[\s_@.-]+/u)
    .filter((part) => part.length > 0)
    .slice(0, 2)
    .map((part) => Array.from(part)[0].toUpperCase())
    .join('');
}
