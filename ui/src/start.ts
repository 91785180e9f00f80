import { hydrate, mount } from 'svelte';
import App from './App.svelte';

/**
 * Starts the app in `target`. The page holds a copy of the sign-in screen drawn at build time;
 * where the launcher marked the page (no stored session), the copy is on screen and the app
 * takes its elements over, with whatever was typed into them; otherwise it is dropped unseen.
 */
export function start(target: HTMLElement, root: HTMLElement = document.documentElement) {
  const drawn = target.hasAttribute('data-first-screen');
  const app =
    drawn && root.dataset.ltFirst === 'sign-in'
      ? hydrate(App, { target, props: { first: 'sign-in' } })
      : (target.replaceChildren(), mount(App, { target }));
  target.removeAttribute('data-first-screen');
  return app;
}
