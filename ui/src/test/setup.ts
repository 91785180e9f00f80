// Every unit test runs as if inside the launcher, with the fake bridge in place.
import { afterEach, beforeEach } from 'vitest';
import { fake } from './fakeBridge';

window.__lt = fake;

beforeEach(() => {
  fake.reset();
  localStorage.clear();
});

afterEach(() => {
  document.body.innerHTML = '';
});
