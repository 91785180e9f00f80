import type { Channel, Platform } from '../lib/types';

export const platformLabels: Record<Platform, string> = {
  windows: 'Windows',
  macos: 'macOS',
  linux: 'Linux',
};

export const channelLabels: Record<Channel, string> = {
  stable: 'Stable',
  beta: 'Beta',
  internal: 'Internal',
};

function userAgent(): string {
  return typeof navigator === 'undefined' ? '' : navigator.userAgent;
}

export const revealLabel: string = userAgent().includes('Mac')
  ? 'Show in Finder'
  : 'Show in Explorer';
export const thisComputer: string = userAgent().includes('Mac') ? 'this Mac' : 'this PC';

export const UNAVAILABLE_PRODUCT = "That product isn't available to this account.";
export const SESSION_ENDED = 'Your session ended. Sign in again.';
