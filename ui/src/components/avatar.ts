const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/**
 * The first letter of `text` as a reader sees it, in upper case: a base letter with its marks,
 * a whole emoji sequence or flag. A letter whose upper case is two ("ß") stays as it is.
 */
function initialOf(text: string): string {
  const [first] = graphemes.segment(text);
  const letter = first?.segment ?? '';
  const upper = letter.toUpperCase();
  return [...graphemes.segment(upper)].length === 1 ? upper : letter;
}

/** Up to two initials: the first letters of the first two parts of `name`. */
export function initials(name: string): string {
  return name
    .split(/[\s_@.-]+/u)
    .filter((part) => part.length > 0)
    .slice(0, 2)
    .map(initialOf)
    .join('');
}
