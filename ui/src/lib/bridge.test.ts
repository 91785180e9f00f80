import { afterEach, describe, expect, it, vi } from 'vitest';
import { fake, settle } from '../test/fakeBridge';
import { Subscriptions, call, errorCode, errorMessage, on } from './bridge';

describe('bridge', () => {
  afterEach(() => {
    window.__lt = fake;
    vi.resetModules();
  });

  it('rejects every call and subscription outside the launcher', async () => {
    delete window.__lt;
    vi.resetModules();
    const { call, on, inLauncher } = await import('./bridge');
    expect(inLauncher).toBe(false);
    await expect(call('library_state')).rejects.toThrow('not running in the launcher');
    await expect(on('library', () => {})).rejects.toThrow('not running in the launcher');
  });

  it('sends exactly the given argument keys and hands events their payload', async () => {
    fake.once('launch_product', { ok: 'started' }).once('current_user', { ok: null });
    expect(await call('launch_product', { slug: 'tandrel', skipUpdate: false })).toBe('started');
    expect(await call('current_user')).toBeNull();
    expect(fake.calls).toEqual([
      { cmd: 'launch_product', args: { slug: 'tandrel', skipUpdate: false } },
      { cmd: 'current_user', args: {} },
    ]);

    const seen: string[] = [];
    const unlisten = await on('notice', (text) => seen.push(text));
    fake.emit('notice', 'hello');
    unlisten();
    fake.emit('notice', 'gone');
    expect(seen).toEqual(['hello']);
  });

  it.each([
    [
      { code: 'busy', message: 'wait for the current download to finish first' },
      'busy',
      'wait for the current download to finish first',
    ],
    ['Command x not found', undefined, 'Command x not found'],
    [new Error('not running in the launcher'), undefined, 'not running in the launcher'],
    [{ code: 7, message: 3 }, undefined, '[object Object]'],
  ])('reads %j', (rejection, code, message) => {
    expect(errorCode(rejection)).toBe(code);
    expect(errorMessage(rejection)).toBe(message);
  });
});

describe('Subscriptions', () => {
  it('drops a subscription that settles after its owner ended', async () => {
    fake.holdListens();
    const subs = new Subscriptions();
    const heard: string[] = [];
    const added = subs.add('notice', (t) => heard.push(t));
    subs.end();
    fake.releaseListens();
    await added;
    expect(fake.listeners()).toBe(0);
    fake.emit('notice', 'late');
    expect(heard).toEqual([]);
  });

  it('follows until ended and adds nothing afterwards', async () => {
    const subs = new Subscriptions();
    const heard: string[] = [];
    await subs.add('notice', (t) => heard.push(t));
    fake.emit('notice', 'one');
    subs.end();
    await subs.add('library', () => heard.push('library'));
    fake.emit('notice', 'two');
    await settle();
    expect(heard).toEqual(['one']);
    expect(fake.listeners()).toBe(0);
  });
});
