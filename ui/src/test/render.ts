import { flushSync, mount, unmount, type Component } from 'svelte';

/** Mounts a component into the page; `destroy` unmounts it. */
export function render<P extends Record<string, unknown>>(component: Component<P>, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  const instance = mount(component, { target, props });
  flushSync();
  return { target, destroy: () => unmount(instance) };
}

/** Types into an input the way a user does (the input event updates bound values). */
export function type(input: HTMLInputElement, text: string): void {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

export function button(root: ParentNode, text: string): HTMLButtonElement {
  const found = [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

/**
 * The controls whose description (their title) only repeats their name, as assistive
 * technology would read both: name, then the same again.
 */
export function repeatedDescriptions(root: ParentNode): string[] {
  return [...root.querySelectorAll<HTMLElement>('button, [href], input, [tabindex]')]
    .filter((e) => {
      const name = (e.getAttribute('aria-label') ?? e.textContent ?? '').replace(/\s+/g, ' ');
      return e.title !== '' && e.title.trim() === name.trim();
    })
    .map((e) => e.title);
}
