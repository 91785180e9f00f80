import { afterEach, describe, expect, it } from 'vitest';
import { modal, watchFocusLoss } from './focus';

// A frame with a bar and a screen, each a region of its own, and the screen's heading as the
// last resort.
function frame(html: string) {
  const root = document.createElement('div');
  root.innerHTML = `<header>${html.split('|')[0]}</header><main><h1>Screen</h1>${html.split('|')[1] ?? ''}</main>`;
  document.body.append(root);
  const [bar, main] = [root.querySelector('header')!, root.querySelector('main')!];
  const stop = watchFocusLoss(
    root,
    () => [main, bar],
    () => {
      const h = main.querySelector<HTMLElement>('h1')!;
      h.tabIndex = -1;
      return h;
    },
  );
  return { root, stop, byId: (id: string) => root.querySelector<HTMLElement>(`#${id}`)! };
}

/** Lets the change end: the watcher acts after the mutation's microtasks, in a later task. */
const settled = async () => {
  await Promise.resolve();
  await new Promise((ok) => setTimeout(ok));
};
const focusedId = () =>
  (document.activeElement as HTMLElement).id || document.activeElement!.tagName;

let stop: (() => void) | undefined;
afterEach(() => stop?.());

describe('a focused control that goes away', () => {
  it.each([
    {
      name: 'goes on to the control now after its place, as Tab would',
      html: '<button id=tab>Tab</button>|<button id=a>A</button><button id=b>B</button><button id=c>C</button>',
      change: (f: ReturnType<typeof frame>) => f.byId('b').remove(),
      focus: 'b',
      want: 'c',
    },
    {
      name: 'takes a control put in its place',
      html: '|<button id=a>A</button><span id=slot><button id=b>B</button></span><button id=c>C</button>',
      change: (f: ReturnType<typeof frame>) =>
        (f.byId('slot').innerHTML = '<button id=new>New</button>'),
      focus: 'b',
      want: 'new',
    },
    {
      name: 'goes back to the one before when nothing follows in its region',
      html: '<button id=tab>Tab</button><button id=widget>Widget</button>|<button id=a>A</button>',
      change: (f: ReturnType<typeof frame>) => f.byId('widget').remove(),
      focus: 'widget',
      want: 'tab',
    },
    {
      name: 'skips controls that went with it and disabled ones',
      html: '|<button id=a>A</button><button id=d disabled>D</button><div id=panel><button id=b>B</button><button id=c>C</button></div>',
      change: (f: ReturnType<typeof frame>) => f.byId('panel').remove(),
      focus: 'c',
      want: 'a',
    },
    {
      name: 'follows the buttons of the same key to their new place',
      html: '|<div id=ready><div data-focus-key="actions:x"><button id=update>Update</button></div><button id=next>Next</button></div><div id=progress></div>',
      change: (f: ReturnType<typeof frame>) => {
        f.byId('update').parentElement!.remove();
        f.byId('progress').innerHTML =
          '<div data-focus-key="actions:x"><button id=pause>Pause</button></div>';
      },
      focus: 'update',
      want: 'pause',
    },
    {
      name: "stays on the product when its buttons moved and came back with none (an update's end)",
      html:
        '|<ul id=busy><li data-slug=x><button id=xname>X</button><div data-focus-key="actions:x"><button id=pause>Pause</button></div></li></ul>' +
        '<ul id=done><li data-slug=w><button id=wname>W</button><div data-focus-key="actions:w"></div></li></ul>',
      change: (f: ReturnType<typeof frame>) => {
        f.byId('busy').remove();
        f.byId('done').insertAdjacentHTML(
          'beforeend',
          '<li data-slug=x><button id=xdetails>X details</button><button id=xnew>X</button><div data-focus-key="actions:x"></div></li>',
        );
      },
      focus: 'pause',
      want: 'xnew',
    },
    {
      name: 'falls back on the heading when the screen has no control left',
      html: '|<button id=only>Only</button>',
      change: (f: ReturnType<typeof frame>) => f.byId('only').remove(),
      focus: 'only',
      want: 'H1',
    },
    {
      name: 'leaves alone a focus that whoever made the change placed',
      html: '|<button id=a>A</button><button id=b>B</button><button id=c>C</button>',
      change: async (f: ReturnType<typeof frame>) => {
        f.byId('b').remove();
        await Promise.resolve();
        f.byId('a').focus();
      },
      focus: 'b',
      want: 'a',
    },
  ])('$name', async ({ html, change, focus, want }) => {
    const f = frame(html);
    stop = f.stop;
    f.byId(focus).focus();
    await change(f);
    await settled();
    expect(focusedId()).toBe(want);
  });

  it('does nothing once the focus has moved on to something else', async () => {
    const f = frame('|<button id=a>A</button><button id=b>B</button><button id=c>C</button>');
    stop = f.stop;
    f.byId('b').focus();
    f.byId('c').focus();
    f.byId('b').remove();
    await settled();
    expect(focusedId()).toBe('c');
  });
});

describe('a dialog over the page', () => {
  // The quit question opened from a product's Pause button; the job ends behind it, taking the
  // button away, and the question is answered "Keep open".
  const html =
    '<button id=tab>Tab</button>|<ul><li data-slug=w><button id=wdetails>W details</button></li>' +
    '<li data-slug=x><button id=xdetails>X details</button>' +
    '<div data-focus-key="actions:x"><button id=pause>Pause</button></div></li></ul>';

  // Beside the bar and the screen, as the frame has it.
  function open(f: ReturnType<typeof frame>) {
    const dialog = document.createElement('div');
    dialog.innerHTML = '<button id=keep data-autofocus>Keep open</button>';
    f.root.append(dialog);
    const close = modal(dialog);
    return () => {
      dialog.remove();
      close();
    };
  }

  it.each([
    {
      name: 'gives the keyboard back to the control that opened it',
      change: () => {},
      want: 'pause',
    },
    {
      name: "goes on from the opener's place when the opener went meanwhile",
      change: (f: ReturnType<typeof frame>) => f.byId('pause').remove(),
      want: 'xdetails',
    },
  ])('$name', async ({ change, want }) => {
    const f = frame(html);
    stop = f.stop;
    f.byId('pause').focus();
    const close = open(f);
    expect(focusedId()).toBe('keep');
    change(f);
    await settled();
    expect(focusedId()).toBe('keep');
    close();
    await settled();
    expect(focusedId()).toBe(want);
  });
});
