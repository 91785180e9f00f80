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

/** The desktop the page is shown on, as its web view's user-agent text tells. */
export type Desktop = 'mac' | 'linux' | 'other';

export function desktopOf(userAgent: string): Desktop {
  if (userAgent.includes('Mac')) return 'mac';
  if (userAgent.includes('Linux') && !userAgent.includes('Android')) return 'linux';
  return 'other';
}

export const desktop: Desktop = desktopOf(
  typeof navigator === 'undefined' ? '' : navigator.userAgent,
);

const revealLabels: Record<Desktop, string> = {
  mac: 'Show in Finder',
  linux: 'Show in file manager',
  other: 'Show in Explorer',
};

export const revealLabel: string = revealLabels[desktop];

/** Two programs that load plug-ins, as a note names them: programs that run on this desktop. */
export const hostExamples: string =
  desktop === 'linux' ? 'Bitwig Studio, REAPER' : 'Ableton Live, Logic Pro';

/** Where the desktop lists its programs, as a sentence names it. */
export const programsMenu: string = desktop === 'linux' ? 'applications menu' : 'Start menu';
export const thisComputer: string = desktop === 'mac' ? 'this Mac' : 'this PC';

/**
 * The system a build runs on, as the user knows it. The launcher asks for builds by their
 * platform's wire name whatever it runs on; on a Linux desktop they run on Linux.
 */
export function systemLabel(platform: Platform, on: Desktop = desktop): string {
  if (on === 'linux') return platformLabels.linux;
  return platformLabels[platform] ?? platform;
}

export const UNAVAILABLE_PRODUCT = "That product isn't available to this account.";
export const SESSION_ENDED = 'Your session ended. Sign in again.';
