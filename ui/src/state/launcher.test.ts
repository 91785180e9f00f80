import { beforeEach, describe, expect, it } from 'vitest';
import { deferred, fake, settle } from '../test/fakeBridge';
import { APPROVAL_GRANTED, launcher } from './launcher.svelte';
import { toast } from './toast.svelte';

beforeEach(() => {
  launcher.forgetApproval();
  toast.message = null;
});

describe('helper approval', () => {
  it('says so when the approval was just given, and a failed check counts as not needed', async () => {
    const steps: Array<[{ ok: boolean } | { err: string }, boolean, string | null]> = [
      [{ ok: true }, true, null],
      [{ ok: false }, false, APPROVAL_GRANTED],
      [{ ok: false }, false, null],
      [{ ok: true }, true, null],
      [{ err: 'gone' }, false, APPROVAL_GRANTED],
    ];
    for (const [answer, needed, message] of steps) {
      toast.message = null;
      fake.once('helper_approval', answer);
      await launcher.checkApproval();
      expect([launcher.approvalNeeded, toast.message]).toEqual([needed, message]);
    }
  });

  it('drops an answer that comes after it was forgotten', async () => {
    const late = deferred<boolean>();
    fake.once('helper_approval', { ok: true }, late);
    await launcher.checkApproval();
    const check = launcher.checkApproval();
    launcher.forgetApproval();
    late.resolve(false);
    await check;
    expect([launcher.approvalNeeded, toast.message]).toEqual([false, null]);
  });
});

describe('restarting into the update', () => {
  it('an install that could not start says why and its restart toast goes', async () => {
    fake.once('pending_update', { ok: '0.3.0' });
    const stop = launcher.followUpdate();
    await settle();
    expect(launcher.updateReady).toBe('0.3.0');
    const why =
      "Loomtide 0.3.0 couldn't be installed: couldn't start the installer: /tmp doesn't let programs run (it is mounted noexec)";
    fake.once('restart_to_update', { err: { code: 'update_failed', message: why } });
    launcher.restartToUpdate();
    await settle();
    expect([launcher.updateReady, toast.message]).toEqual([null, why]);
    stop();
  });
});

describe('following', () => {
  it('a question or an update heard while followed goes when the following stops', async () => {
    fake.once('pending_update', { ok: null });
    const stopUpdate = launcher.followUpdate();
    const stopQuit = launcher.followQuitRequests();
    await settle();
    fake.emit('update-ready', '0.3.0');
    fake.emit('confirm-quit', ['Tandrel']);
    expect([launcher.updateReady, launcher.quitting]).toEqual(['0.3.0', ['Tandrel']]);

    stopUpdate();
    stopQuit();
    fake.emit('update-ready', '0.4.0');
    fake.emit('confirm-quit', ['Brisk']);
    expect([launcher.updateReady, launcher.quitting]).toEqual([null, []]);
    expect(fake.listeners()).toBe(0);
  });
});
