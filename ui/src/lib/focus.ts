// Where keyboard focus goes when what it was on goes away: into a dialog and back out of it,
// and onto the heading of a screen that replaced the one it was on.

const REACHABLE = 'button, [href], input, select, textarea, summary, [tabindex]';

/** The elements inside `root` that Tab reaches, in order. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(REACHABLE)].filter(
    (e) => e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && !e.closest('[inert]'),
  );
}

/** True while nothing in particular has the focus (it fell to the page when its element went). */
export function focusIsLost(): boolean {
  const now = document.activeElement;
  return now === null || now === document.body || now === document.documentElement;
}

/**
 * Moves focus to the first heading of `root` (or `root` itself when it has none), so the keyboard
 * and a screen reader carry on from the top of what is now shown. The heading takes focus
 * without becoming a tab stop.
 */
export function focusHeading(root: HTMLElement | null | undefined): void {
  if (!root) return;
  const target =
    root.querySelector<HTMLElement>('h1') ?? root.querySelector<HTMLElement>('h2, h3') ?? root;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  target.focus({ preventScroll: true });
}

/**
 * Makes `node` modal while it is in the page: everything else turns inert (no pointer, no
 * keyboard, hidden from assistive technology), focus moves to its `[data-autofocus]` element
 * (else its first control) and Tab cycles inside it; when it goes, focus returns to where it was.
 */
export function modal(node: HTMLElement): () => void {
  const opener = document.activeElement;
  const silenced: Element[] = [];
  for (let at: Element = node; at.parentElement && at !== document.body; at = at.parentElement) {
    for (const sibling of at.parentElement.children) {
      if (sibling === at || sibling.hasAttribute('inert') || sibling.tagName === 'SCRIPT') continue;
      sibling.setAttribute('inert', '');
      silenced.push(sibling);
    }
  }

  const first = node.querySelector<HTMLElement>('[data-autofocus]') ?? tabbables(node)[0];
  first?.focus();

  function onKey(e: KeyboardEvent) {
    if (e.key !== 'Tab') return;
    const stops = tabbables(node);
    if (stops.length === 0) {
      e.preventDefault();
      return;
    }
    const at = stops.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey
      ? at <= 0
        ? stops.length - 1
        : at - 1
      : at === stops.length - 1
        ? 0
        : at + 1;
    e.preventDefault();
    stops[next].focus();
  }
  node.addEventListener('keydown', onKey);

  return () => {
    node.removeEventListener('keydown', onKey);
    for (const e of silenced) e.removeAttribute('inert');
    const focusWasInside = node.contains(document.activeElement) || focusIsLost();
    if (
      focusWasInside &&
      opener instanceof HTMLElement &&
      opener.isConnected &&
      opener !== document.body
    )
      opener.focus();
  };
}
