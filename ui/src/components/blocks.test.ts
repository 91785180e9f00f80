import { flushSync, mount, unmount } from 'svelte';
import { reactive } from '../test/reactive.svelte';
import { render } from '../test/render';
import { describe, expect, it } from 'vitest';
import Button from './Button.svelte';
import Callout from './Callout.svelte';
import ProductImage from './ProductImage.svelte';
import SegmentedProgress from './SegmentedProgress.svelte';
import Avatar from './Avatar.svelte';
import { initials } from './avatar';
import { chooseFit } from './image';
import { litSegments } from './progress';

describe('Avatar', () => {
  it.each([
    ['Ada', 'A'],
    ['ada_byron', 'AB'],
    ['ada-byron', 'AB'],
    ['ada.byron@example.com', 'AB'],
    ['ada@example.com', 'AE'],
    ['Ada King Byron', 'AK'],
    ['  ada   byron ', 'AB'],
    ['   ', ''],
    ['', ''],
    ['émile zola', 'ÉZ'],
    // A letter and its combining mark, an emoji sequence, a flag: each is one letter.
    ['e\u0301mile zola', 'E\u0301Z'],
    ['a\u0308\u0331rne sol', 'A\u0308\u0331S'],
    ['👩🏽‍💻 ada', '👩🏽‍💻A'],
    ['🇫🇷 paris', '🇫🇷P'],
    ['straße ßen', 'Sß'],
    ['ليلى أحمد', 'لأ'],
  ])('%j gives %j', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it('sizes its initials from its square and hides from assistive technology', () => {
    const { target } = render(Avatar, { name: 'Ada Byron', size: 34 });
    const el = target.querySelector('span')!;
    expect(el.dataset.initials).toBe('AB');
    expect(el.style.width).toBe('34px');
    expect(el.style.fontSize).toBe('12px');
    expect(el.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('SegmentedProgress', () => {
  it.each([
    [0.5, 24, 12],
    [1.7, 24, 24],
    [-0.3, 24, 0],
    [Number.NaN, 24, 0],
    [0.02, 20, 0],
    [0.03, 20, 1],
  ])('value %d of %d segments lights %d', (value, segments, lit) => {
    expect(litSegments(value, segments)).toBe(lit);
    const { target } = render(SegmentedProgress, { value, segments });
    expect(target.querySelectorAll('.fill.lit')).toHaveLength(lit);
    // A bar with nothing lit draws its segments as its background: it has no parts.
    expect(target.querySelectorAll('.segment')).toHaveLength(lit ? segments : 0);
    const bar = target.firstElementChild as HTMLElement;
    expect(bar.style.getPropertyValue('--segments')).toBe(String(segments));
  });

  it('reports a clamped value, and none while waiting', () => {
    const over = render(SegmentedProgress, { value: 3 }).target.firstElementChild!;
    expect(over.getAttribute('aria-valuenow')).toBe('100');
    const wait = render(SegmentedProgress, { value: 0.4, state: 'wait', segments: 4 }).target;
    const bar = wait.firstElementChild!;
    expect(bar.hasAttribute('aria-valuenow')).toBe(false);
    const delays = [...wait.querySelectorAll<HTMLElement>('.sweep')].map(
      (s) => s.style.animationDelay,
    );
    expect(delays).toEqual(['0ms', '300ms', '600ms', '900ms']);
  });
});

interface Meter {
  value: number;
  segments: number;
  state: 'run' | 'wait' | 'hold' | 'fault';
}

describe('SegmentedProgress changing', () => {
  // One bar through changes of state, value and count: each step shows exactly its own fills.
  it('lights, sweeps and counts as each change asks', () => {
    const props = reactive<Meter>({ value: 0.5, segments: 8, state: 'run' });
    const { target } = render(SegmentedProgress, props);
    const steps: Array<[Partial<Meter>, number, number, number]> = [
      [{}, 8, 4, 0],
      [{ state: 'wait' }, 8, 0, 8],
      [{ state: 'run', value: 0.25 }, 8, 2, 0],
      [{ value: 1 }, 8, 8, 0],
      [{ value: 0.5 }, 8, 4, 0],
      [{ segments: 4 }, 4, 2, 0],
      [{ state: 'wait', segments: 6 }, 6, 0, 6],
      [{ state: 'hold', value: 0.75 }, 6, 5, 0],
    ];
    for (const [change, segments, lit, sweeping] of steps) {
      Object.assign(props, change);
      flushSync();
      const fills = [...target.querySelectorAll('.segment > .fill')];
      expect(fills).toHaveLength(segments);
      // The lit ones are the first ones.
      expect(fills.map((f) => f.classList.contains('lit'))).toEqual(fills.map((_, i) => i < lit));
      expect(target.querySelectorAll('.sweep')).toHaveLength(sweeping);
    }
    expect(target.firstElementChild!.classList.contains('state-hold')).toBe(true);
  });

  // A queued job's bar (held, nothing lit) is one bare element: a burst shows a hundred of
  // them. It gets its segments and fills once one lights or sweeps, and then changes like any
  // other bar; a new count makes it bare again.
  it.each<[Partial<Meter>, number, number]>([
    [{ state: 'run', value: 0.5 }, 4, 0],
    [{ state: 'wait' }, 0, 8],
    [{ state: 'hold', value: 0.25 }, 2, 0],
  ])('a held bar with nothing lit has no fills until %j', (change, lit, sweeping) => {
    const props = reactive<Meter>({ value: 0, segments: 8, state: 'hold' });
    const { target } = render(SegmentedProgress, props);
    expect(target.firstElementChild!.childNodes).toHaveLength(0);
    Object.assign(props, change);
    flushSync();
    const fills = [...target.querySelectorAll('.segment > .fill')];
    expect(fills).toHaveLength(8);
    expect(fills.map((f) => f.classList.contains('lit'))).toEqual(fills.map((_, i) => i < lit));
    expect(target.querySelectorAll('.sweep')).toHaveLength(sweeping);
    expect(target.querySelectorAll('.segment')).toHaveLength(8);
    Object.assign(props, { state: 'hold', value: 0 });
    flushSync();
    expect(target.querySelectorAll('.fill.lit, .sweep')).toHaveLength(0);
    Object.assign(props, { segments: 6 });
    flushSync();
    expect(target.firstElementChild!.childNodes).toHaveLength(0);
  });

  // Bars of one count are copied from one row: a change to one never shows in another.
  it('keeps bars of the same count apart', () => {
    const first = reactive<Meter>({ value: 0, segments: 8, state: 'run' });
    const second = reactive<Meter>({ value: 0, segments: 8, state: 'run' });
    const a = render(SegmentedProgress, first).target;
    const b = render(SegmentedProgress, second).target;
    Object.assign(first, { value: 1 });
    flushSync();
    Object.assign(second, { state: 'wait' });
    flushSync();
    expect(a.querySelectorAll('.fill.lit')).toHaveLength(8);
    expect(a.querySelectorAll('.sweep')).toHaveLength(0);
    expect(b.querySelectorAll('.fill.lit')).toHaveLength(0);
    expect(b.querySelectorAll('.sweep')).toHaveLength(8);
    render(SegmentedProgress, reactive<Meter>({ value: 0.5, segments: 8, state: 'run' }));
    expect(a.querySelectorAll('.fill.lit')).toHaveLength(8);
  });
});

describe('ProductImage fit', () => {
  const square = { width: 300, height: 300 };
  it.each([
    ['auto', { width: 100, height: 100 }, square, 'cover'],
    ['auto', { width: 1600, height: 400 }, square, 'contain'],
    ['auto', { width: 120, height: 100 }, square, 'cover'],
    ['auto', { width: 125, height: 100 }, square, 'contain'],
    ['auto', { width: 85, height: 100 }, square, 'contain'],
    ['auto', { width: 100, height: 100 }, { width: 0, height: 0 }, 'contain'],
    ['cover', { width: 1600, height: 400 }, square, 'cover'],
    ['contain', { width: 100, height: 100 }, square, 'contain'],
    ['stretch', { width: 100, height: 100 }, square, 'contain'],
  ])('%s of %j in %j is %s', (fit, natural, frame, expected) => {
    expect(chooseFit(fit, natural, frame)).toBe(expected);
  });

  it('shows the name without a picture and after the picture fails', () => {
    const none = render(ProductImage, { src: null, name: 'Tandrel' }).target;
    expect(none.querySelector('img')).toBeNull();
    expect(none.textContent).toContain('Tandrel');

    const broken = render(ProductImage, {
      src: 'https://example.com/x.png',
      name: 'Tandrel',
    }).target;
    const img = broken.querySelector('img')!;
    expect(broken.querySelector('.fallback')!.getAttribute('aria-hidden')).toBe('true');
    img.dispatchEvent(new Event('error'));
    flushSync();
    expect(broken.querySelector('img')).toBeNull();
    expect(broken.querySelector('.fallback')!.hasAttribute('aria-hidden')).toBe(false);
  });
});

describe('Callout and Button', () => {
  it.each<['danger' | 'info' | 'warning' | 'success' | 'neutral', string]>([
    ['danger', 'alert'],
    ['info', 'status'],
    ['warning', 'status'],
    ['success', 'status'],
    ['neutral', 'status'],
  ])('a %s callout is announced as %s', (tone, role) => {
    const { target } = render(Callout, { tone, title: 'Heads up' });
    expect(target.firstElementChild!.getAttribute('role')).toBe(role);
  });

  it('passes attributes through and sets no type of its own', () => {
    let clicks = 0;
    const { target } = render(Button, { disabled: true, title: 'tip', onclick: () => clicks++ });
    const button = target.querySelector('button')!;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe('tip');
    expect(button.hasAttribute('type')).toBe(false);
    expect(button.className).toContain('key-on');
    button.click();
    expect(clicks).toBe(0);
  });

  it('a busy button shows the dots, keeps its focus and refuses presses, a submission too', () => {
    const form = document.createElement('form');
    let submits = 0;
    let clicks = 0;
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      submits++;
    });
    document.body.append(form);
    const instance = mount(Button, {
      target: form,
      props: { type: 'submit', busy: true, onclick: () => clicks++ },
    });
    flushSync();
    const button = form.querySelector('button')!;
    expect(button.querySelector('[role="progressbar"]')).not.toBeNull();
    expect([
      button.getAttribute('aria-busy'),
      button.getAttribute('aria-disabled'),
      button.disabled,
    ]).toEqual(['true', 'true', false]);
    button.focus();
    button.click();
    expect([clicks, submits]).toEqual([0, 0]);
    expect(document.activeElement).toBe(button);
    unmount(instance);
  });
});
