// Every unit test runs as if inside the launcher, with the fake bridge in place.
import { afterEach, beforeEach } from 'vitest';
import { fake } from './fakeBridge';

window.__lt = fake;

// jsdom lays nothing out, so it has no ResizeObserver; layout is tested in the browser suite.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

beforeEach(() => {
  fake.reset();
  localStorage.clear();
});

afterEach(() => {
  document.body.innerHTML = '';
});
