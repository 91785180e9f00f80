// The page scripts in a jsdom page, with fetch standing in for the ipc:// scheme.
// Run by scripts/test.d/35-page-scripts.sh (vitest with globals, jsdom environment).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const source = (name) => readFileSync(fileURLToPath(new URL(name, import.meta.url)), 'utf8');

// Each test gets a fresh window: the bridge defines window.__lt once and for good.
function freshPage(...scripts) {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const win = frame.contentWindow;
  const calls = [];
  win.fetch = (url, init) => {
    calls.push({ url, init });
    const [text, status] = win.__answer ?? ['null', 200];
    return Promise.resolve(new Response(text, { status }));
  };
  for (const name of scripts) win.eval(source(name));
  return { win, calls };
}

describe('bridge', () => {
  it('posts a command with its arguments as JSON and resolves with the answer', async () => {
    const { win, calls } = freshPage('bridge.js');
    win.__answer = ['{"a":[1,"x"]}', 200];
    await expect(win.__lt.invoke('plugin:app|version', { b: null })).resolves.toEqual({
      a: [1, 'x'],
    });
    expect(calls[0].url).toBe('ipc://localhost/plugin%3Aapp%7Cversion');
    expect(calls[0].init.method).toBe('POST');
    expect(calls[0].init.body).toBe('{"b":null}');

    win.__answer = ['', 200];
    await expect(win.__lt.invoke('echo')).resolves.toBeNull();
    expect(calls[1].init.body).toBe('{}');
  });

  it('rejects with the error value an answer carries', async () => {
    const { win } = freshPage('bridge.js');
    win.__answer = ['{"code":"busy","message":"later"}', 400];
    await expect(win.__lt.invoke('install_product', {})).rejects.toEqual({
      code: 'busy',
      message: 'later',
    });
  });

  it('runs a listener until it is unlistened, and once-callbacks once', async () => {
    const { win, calls } = freshPage('bridge.js');
    win.__answer = ['7', 200];
    const heard = [];
    const unlisten = await win.__lt.listen('ping', (e) => heard.push(e));
    const handler = JSON.parse(calls[0].init.body).handler;
    expect(JSON.parse(calls[0].init.body)).toEqual({
      event: 'ping',
      target: { kind: 'Any' },
      handler,
    });
    win.__lt.__run(handler, { event: 'ping', id: 7, payload: 1 });
    await unlisten();
    expect(JSON.parse(calls[1].init.body)).toEqual({ event: 'ping', eventId: 7 });
    win.__lt.__run(handler, { event: 'ping', id: 7, payload: 2 });
    expect(heard).toEqual([{ event: 'ping', id: 7, payload: 1 }]);

    const once = [];
    const id = win.__lt.transformCallback((d) => once.push(d), true);
    win.__lt.__run(id, 'a');
    win.__lt.__run(id, 'b');
    expect(once).toEqual(['a']);
  });

  it('drops the callback when listening is refused', async () => {
    const { win, calls } = freshPage('bridge.js');
    win.__answer = ['"Command plugin:event|listen not allowed by ACL"', 400];
    const heard = [];
    await expect(win.__lt.listen('ping', (e) => heard.push(e))).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    win.__lt.__run(JSON.parse(calls[0].init.body).handler, 'late');
    expect(heard).toEqual([]);
  });

  // A stand-in launcher: answers each call {n} with n * 2, or refuses it when n < 0; a batch
  // (marked so) with the array of [ok, answer]. Records the requests.
  function doubling(win) {
    const requests = [];
    const one = (a) => (a.n < 0 ? [false, { code: 'bad', message: `no ${a.n}` }] : [true, a.n * 2]);
    win.fetch = (url, init) => {
      const batch = init.headers['X-Lt-Batch'] === '1';
      const body = JSON.parse(init.body);
      requests.push([decodeURIComponent(url.slice(16)), batch, body]);
      const [ok, value] = batch ? [true, body.map(one)] : one(body);
      return Promise.resolve(new Response(JSON.stringify(value), { status: ok ? 200 : 400 }));
    };
    return requests;
  }
  const settled = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);

  it('sends the calls of one turn together at its end, each with its own answer', async () => {
    const { win } = freshPage('bridge.js');
    const requests = doubling(win);
    const calls = [['a', 1], ['a', 2], ['a', -3], ['a', 4], ['b', 5], ['a', 6]];
    const asked = calls.map(([cmd, n]) => settled(win.__lt.invoke(cmd, { n })));
    expect(requests).toEqual([]); // not before the turn ends
    expect(await Promise.all(asked)).toEqual([
      ['ok', 2],
      ['ok', 4],
      ['error', { code: 'bad', message: 'no -3' }],
      ['ok', 8],
      ['ok', 10],
      ['ok', 12],
    ]);
    // In order, one request per run of one command.
    expect(requests).toEqual([
      ['a', true, [{ n: 1 }, { n: 2 }, { n: -3 }, { n: 4 }]],
      ['b', false, { n: 5 }],
      ['a', false, { n: 6 }],
    ]);
    // The next turn starts afresh.
    expect(await settled(win.__lt.invoke('a', { n: 7 }))).toEqual(['ok', 14]);
    expect(requests.at(-1)).toEqual(['a', false, { n: 7 }]);
  });

  it('sends a long run of one command as batches the launcher takes', async () => {
    const { win } = freshPage('bridge.js');
    const requests = doubling(win);
    const asked = Array.from({ length: 2049 }, (_, n) => win.__lt.invoke('a', { n }));
    const answers = await Promise.all(asked);
    expect(answers).toEqual(Array.from({ length: 2049 }, (_, n) => n * 2));
    expect(requests.map(([cmd, batch, body]) => [cmd, batch, batch ? body.length : 1])).toEqual([
      ['a', true, 1024],
      ['a', true, 1024],
      ['a', false, 1],
    ]);
  });

  it('rejects each call of a batch the launcher refused, lost or left unanswered', async () => {
    const lost = new TypeError('Load failed');
    const cases = [
      ['refused', () => new Response('"Command a not allowed by ACL"', { status: 400 }),
        [['error', 'Command a not allowed by ACL'], ['error', 'Command a not allowed by ACL']]],
      ['lost', () => Promise.reject(lost), [['error', lost], ['error', lost]]],
      ['one answer short', () => new Response('[[true,1]]', { status: 200 }),
        [['ok', 1], ['error', 'the command ended without an answer']]],
    ];
    for (const [name, answer, expected] of cases) {
      const { win } = freshPage('bridge.js');
      win.fetch = (url, init) =>
        init.headers['X-Lt-Batch']
          ? Promise.resolve().then(answer)
          : Promise.resolve(new Response('0'));
      const asked = [1, 2].map((n) => settled(win.__lt.invoke('a', { n })));
      expect(await Promise.all(asked), name).toEqual(expected);
    }
    // A name that cannot be sent fails its own call only.
    const { win } = freshPage('bridge.js');
    doubling(win);
    const unsent = settled(win.__lt.invoke('\uD800', { n: 1 }));
    const next = settled(win.__lt.invoke('b', { n: 2 }));
    expect((await unsent)[0]).toBe('error');
    expect(await next).toEqual(['ok', 4]);
  });

  it('cannot be replaced by the page, nor by running it again', () => {
    const { win } = freshPage('bridge.js');
    const first = win.__lt;
    win.eval(source('bridge.js'));
    expect(win.__lt).toBe(first);
    expect(() => {
      'use strict';
      win.__lt = {};
    }).toThrow();
    expect(Object.isFrozen(win.__lt)).toBe(true);
  });
});

describe('drag regions', () => {
  // Answers the command a press sends, or null when the press is left to the page.
  async function press(win, calls, html, { detail = 1, button = 0 } = {}) {
    const region = win.document.createElement('div');
    region.innerHTML = html;
    win.document.body.appendChild(region);
    const target = region.querySelector('.t');
    const before = calls.length;
    const free = target.dispatchEvent(
      new win.MouseEvent('mousedown', { bubbles: true, cancelable: true, detail, button }),
    );
    region.remove();
    await null; // the calls go at the end of the turn
    const sent = calls.slice(before).map((c) => decodeURIComponent(c.url.slice(16)));
    expect(free).toBe(sent.length === 0);
    return sent[0] ?? null;
  }

  it('move the window from marked elements only', async () => {
    const { win, calls } = freshPage('bridge.js', 'drag.js');
    const move = 'plugin:window|start_dragging';
    const cases = [
      ['<div class="t" data-lt-drag-region></div>', {}, move],
      ['<div class="t" data-lt-drag-region="true"></div>', {}, move],
      ['<div class="t" data-lt-drag-region="false"></div>', {}, null],
      ['<div data-lt-drag-region><span class="t">x</span></div>', {}, null], // not itself
      ['<div data-lt-drag-region="deep"><span class="t">x</span></div>', {}, move],
      ['<div data-lt-drag-region="deep"><button class="t">x</button></div>', {}, null],
      ['<div data-lt-drag-region="deep"><i role="tab" class="t">x</i></div>', {}, null],
      ['<div data-lt-drag-region="deep"><i tabindex="0" class="t">x</i></div>', {}, null],
      ['<div class="t"></div>', {}, null],
      ['<div class="t" data-lt-drag-region></div>', { detail: 2 }, 'plugin:window|internal_toggle_maximize'],
      ['<div class="t" data-lt-drag-region></div>', { detail: 3 }, null],
      ['<div class="t" data-lt-drag-region></div>', { button: 2 }, null],
    ];
    for (const [html, options, sent] of cases)
      expect(await press(win, calls, html, options), `${html} ${JSON.stringify(options)}`).toBe(sent);
  });
});

describe('opener', () => {
  async function click(win, calls, { href, target = '', ctrlKey = false }) {
    const a = win.document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    win.document.body.appendChild(a);
    const before = calls.length;
    // A listener of the page's own, after the opener's: sees whether the click was taken, then
    // keeps the page where it is.
    let taken = null;
    const late = (e) => {
      taken = e.defaultPrevented;
      e.preventDefault();
    };
    win.addEventListener('click', late);
    a.dispatchEvent(
      new win.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ctrlKey }),
    );
    win.removeEventListener('click', late);
    a.remove();
    await null; // the calls go at the end of the turn
    const sent = calls.slice(before);
    expect(taken).toBe(sent.length > 0);
    return sent.map((c) => [decodeURIComponent(c.url.slice(16)), JSON.parse(c.init.body)]);
  }

  it('sends outward links to the system opener instead of the view', async () => {
    const { win, calls } = freshPage('bridge.js', 'opener.js');
    const open = (url) => [['plugin:opener|open_url', { url }]];
    const cases = [
      [{ href: 'https://example.test/', target: '_blank' }, open('https://example.test/')],
      [{ href: 'https://example.test/', ctrlKey: true }, open('https://example.test/')],
      [{ href: 'mailto:a@example.test', target: '_blank' }, open('mailto:a@example.test')],
      [{ href: 'https://example.test/' }, []],
      [{ href: 'app://localhost/index.html', target: '_blank' }, []],
    ];
    for (const [link, sent] of cases)
      expect(await click(win, calls, link), JSON.stringify(link)).toEqual(sent);
  });
});
