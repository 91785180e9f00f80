// Where keyboard focus goes when what it was on goes away: into a dialog and back out of it,
// onto the heading of a screen that replaced the one it was on, and, when a control vanishes
// under the keyboard, on to the control that now stands in its place.

const REACHABLE = 'button, [href], input, select, textarea, summary, [tabindex]';
// The frame's own live regions (what a job came to, toasts): they speak over any dialog.
const LIVE = '[data-live-region]';
// An element made modal by `modal`.
const MODAL = '[data-modal]';

function isTabbable(e: HTMLElement): boolean {
  return e.tabIndex >= 0 && !(e as HTMLButtonElement).disabled && !e.closest('[inert]');
}

/** Drawn on screen (a page without layout, as in unit tests, counts everything as drawn). */
function isDrawn(e: HTMLElement): boolean {
  return typeof e.checkVisibility === 'function' ? e.checkVisibility() : true;
}

/** The elements inside `root` that Tab reaches, in order. */
export function tabbables(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(REACHABLE)].filter(isTabbable);
}

/** True while nothing in particular has the focus (it fell to the page when its element went). */
export function focusIsLost(): boolean {
  const now = document.activeElement;
  return now === null || now === document.body || now === document.documentElement;
}

// Whether the user's last act was a key press (else a pointer): a focus move that follows a key
// press shows the ring, one that follows a click does not, as the browser's own moves do.
let keyboardLed = false;
let watchingInput = false;
function watchInput(): void {
  if (watchingInput) return;
  watchingInput = true;
  document.addEventListener('keydown', () => (keyboardLed = true), true);
  for (const type of ['pointerdown', 'mousedown'])
    document.addEventListener(type, () => (keyboardLed = false), true);
}

/**
 * Moves the keyboard to `el`, scrolled into view, with the focus ring when a key press led
 * here: a browser shows its ring after a scripted move only when it guesses so, and WebKit and
 * Chromium guess differently once the focused element has gone.
 */
export function placeFocus(el: HTMLElement): void {
  watchInput();
  el.focus({ preventScroll: true });
  el.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  if (!keyboardLed || document.activeElement !== el) return;
  el.setAttribute('data-focus-ring', '');
  el.addEventListener('blur', () => el.removeAttribute('data-focus-ring'), { once: true });
}

/**
 * The first heading of `root` (or `root` itself when it has none), made able to take focus
 * without becoming a tab stop.
 */
export function headingOf(root: HTMLElement): HTMLElement {
  const target =
    root.querySelector<HTMLElement>('h1') ?? root.querySelector<HTMLElement>('h2, h3') ?? root;
  if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
  return target;
}

/**
 * Moves focus to the heading of `root`, so the keyboard and a screen reader carry on from the
 * top of what is now shown.
 */
export function focusHeading(root: HTMLElement | null | undefined): void {
  if (root) headingOf(root).focus({ preventScroll: true });
}

/**
 * Watches `frame` for the focused control going away (a snapshot that ends a job, a panel that
 * goes with an uninstall, a row that moves to another section) and puts the keyboard back in
 * its region (one of `regions`, each a part of the frame that Tab crosses on its own):
 * - onto the first control of the element with the same `data-focus-key` as one the lost control
 *   was in, when there is one (a product's buttons that moved to another section);
 * - else onto the control that now follows the nearest control before it that is still there,
 *   that is where Tab would have gone next (or that control itself when nothing follows);
 * - else onto the first control of the region, or `fallback()`'s element.
 * It acts only once the change is over and nothing else took the focus: whoever made the change
 * and places the focus itself (a question that gives way to its answer) comes first.
 * Answers the function that ends the watch.
 */
export function watchFocusLoss(
  frame: HTMLElement,
  regions: () => HTMLElement[],
  fallback: () => HTMLElement | null,
): () => void {
  watchInput();
  let last: HTMLElement | null = null;
  let region: HTMLElement | null = null;
  let order: HTMLElement[] = [];
  let key: string | null = null;
  let pending: ReturnType<typeof setTimeout> | undefined;

  function onFocus(e: FocusEvent) {
    if (!(e.target instanceof HTMLElement)) return;
    // A dialog holds the keyboard only for a while: the page's place stays where it opened,
    // so that when its opener went meanwhile (a job that ended behind the quit question), the
    // keyboard goes on from there once it closes, not from the dialog's buttons.
    if (e.target.closest(MODAL)) return;
    last = e.target;
    region = regions().find((r) => r.contains(last)) ?? null;
    const within = region ?? frame;
    order = [...within.querySelectorAll<HTMLElement>(REACHABLE)].filter(
      (x) => x === last || isTabbable(x),
    );
    key = last.closest<HTMLElement>('[data-focus-key]')?.dataset.focusKey ?? null;
  }

  function successor(): HTMLElement | null {
    const within = region?.isConnected ? region : frame;
    const now = tabbables(within).filter(isDrawn);
    if (key) {
      const moved = [...frame.querySelectorAll<HTMLElement>('[data-focus-key]')].find(
        (e) => e.dataset.focusKey === key,
      );
      const first = moved && tabbables(moved).filter(isDrawn)[0];
      if (first) return first;
      // Its buttons came back with none (an updated plug-in has nothing to launch): the
      // keyboard stays with the product, on its nearest control before them.
      const home = moved?.closest<HTMLElement>('[data-slug]');
      if (moved && home) {
        const own = tabbables(home).filter(isDrawn);
        const before = own.filter(
          (e) => e.compareDocumentPosition(moved) & Node.DOCUMENT_POSITION_FOLLOWING,
        );
        const stay = before.at(-1) ?? own[0];
        if (stay) return stay;
      }
    }
    const at = last ? order.indexOf(last) : -1;
    for (let i = at - 1; i >= 0; i--) {
      const before = order[i];
      const still = now.indexOf(before);
      if (still >= 0) return now[still + 1] ?? before;
    }
    return now[0] ?? fallback();
  }

  function recover() {
    pending = undefined;
    if (!last || last.isConnected || !focusIsLost()) return;
    const next = successor();
    if (next) placeFocus(next);
  }

  const watch = new MutationObserver(() => {
    if (pending === undefined && last && !last.isConnected && focusIsLost())
      pending = setTimeout(recover);
  });
  frame.addEventListener('focusin', onFocus);
  watch.observe(frame, { childList: true, subtree: true });
  return () => {
    clearTimeout(pending);
    frame.removeEventListener('focusin', onFocus);
    watch.disconnect();
  };
}

/**
 * The key pressed, or nothing when a modifier is held with it: Alt+Left is the browser's Back,
 * Ctrl+Home and Shift+End mean something else again, and a list's own keys are plain ones.
 */
export function plainKey(e: KeyboardEvent): string | undefined {
  return e.altKey || e.ctrlKey || e.metaKey || e.shiftKey ? undefined : e.key;
}

/**
 * Where a key moves the keyboard along a list of `count` items from item `at` (none: -1): the
 * arrows of `axis` one item on, wrapping at the ends, Home and End to the ends. Nothing for any
 * other key, and nothing for a key pressed with a modifier.
 */
export function stepAlong(
  e: KeyboardEvent,
  at: number,
  count: number,
  axis: 'horizontal' | 'vertical' | 'both',
): number | undefined {
  const key = plainKey(e);
  const last = count - 1;
  const across = axis !== 'vertical';
  const down = axis !== 'horizontal';
  if ((across && key === 'ArrowRight') || (down && key === 'ArrowDown'))
    return at < 0 || at >= last ? 0 : at + 1;
  if ((across && key === 'ArrowLeft') || (down && key === 'ArrowUp'))
    return at <= 0 ? last : at - 1;
  if (key === 'Home') return 0;
  if (key === 'End') return last;
  return undefined;
}

/**
 * Makes `node` modal while it is in the page: everything else but the frame's live regions
 * turns inert (no pointer, no keyboard, hidden from assistive technology), focus moves to its
 * `[data-autofocus]` element (else its first control) and Tab cycles inside it; when it goes,
 * focus returns to where it was, or, when that went meanwhile, `watchFocusLoss` carries on
 * from its place.
 */
export function modal(node: HTMLElement): () => void {
  const opener = document.activeElement;
  node.setAttribute('data-modal', '');
  const silenced: Element[] = [];
  // Live regions stay as they are: a job that ends while the question is open (the reason to
  // keep the launcher open) is still said, and an inert region is never read.
  const silence = (e: Element) => {
    if (e.hasAttribute('inert') || e.tagName === 'SCRIPT' || e.matches(LIVE)) return;
    if (e.querySelector(LIVE)) {
      for (const child of e.children) silence(child);
      return;
    }
    e.setAttribute('inert', '');
    silenced.push(e);
  };
  for (let at: Element = node; at.parentElement && at !== document.body; at = at.parentElement) {
    for (const sibling of at.parentElement.children) if (sibling !== at) silence(sibling);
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
