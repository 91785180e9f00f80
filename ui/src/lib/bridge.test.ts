import { afterEach, describe, expect, it, vi } from 'vitest';

describe('bridge', () => {
  afterEach(() => {
    delete window.__lt;
    vi.resetModules();
  });

  it('rejects every call outside the launcher', async () => {
    const { call, inLauncher } = await import('./bridge');
    expect(inLauncher).toBe(false);
    await expect(call('library_state')).rejects.toThrow('not running in the launcher');
  });

  it('sends the version query under its full name and hands events their payload', async () => {
    const invoke = vi.fn().mockResolvedValue('0.2.6');
    let handler: ((e: { event: string; id: number; payload: unknown }) => void) | undefined;
    const listen = vi.fn(async (_event: string, h: typeof handler) => {
      handler = h;
      return () => {};
    });
    window.__lt = { invoke, listen } as never;
    const { appVersion, inLauncher, on } = await import('./bridge');
    expect(inLauncher).toBe(true);
    expect(await appVersion()).toBe('0.2.6');
    expect(invoke).toHaveBeenCalledWith('plugin:app|version', {});

    const seen: unknown[] = [];
    await on('library', (p) => seen.push(p));
    handler!({ event: 'library', id: 1, payload: { installed: [] } });
    expect(seen).toEqual([{ installed: [] }]);
  });

  it('reads error records and plain texts', async () => {
    const { errorCode, errorMessage } = await import('./bridge');
    const record = { code: 'busy', message: 'wait for the current download to finish first' };
    expect(errorCode(record)).toBe('busy');
    expect(errorMessage(record)).toBe('wait for the current download to finish first');
    expect(errorCode('Command x not found')).toBeUndefined();
    expect(errorMessage('Command x not found')).toBe('Command x not found');
  });
});
