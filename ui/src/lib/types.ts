// The records the launcher sends and receives, in their JSON forms.

export type InstallTarget = 'Applications' | 'VST3' | 'Components' | 'CLAP' | 'Support' | 'OBS';
export type Channel = 'stable' | 'beta' | 'internal';
export type Kind = 'app' | 'plugin';
export type Platform = 'windows' | 'macos' | 'linux';
export type JobPhase =
  'queued' | 'preparing' | 'downloading' | 'installing' | 'verifying' | 'waiting';

export interface Me {
  user_id: string;
  email: string;
  display_name: string | null;
  staff: boolean;
}

export type SignInResult =
  { status: 'signed_in'; user: Me } | { status: 'failed'; code: string; message: string };

export interface GalleryImage {
  url: string;
  caption: string;
  alt: string;
}

export interface WindowsShortcut {
  location: 'StartMenu' | 'Desktop';
  default_on: boolean;
}

export interface WindowsInstall {
  app_dir?: { base: 'ProgramFiles' | 'LocalAppDataPrograms'; folder: string };
  shortcuts: WindowsShortcut[];
}

export interface ChannelBuild {
  channel: Channel;
  build_id: string;
  version: string;
  notes: string;
  whats_new: string;
  total_size: number;
  published_at: string;
  targets: InstallTarget[];
  windows?: WindowsInstall;
}

export interface IncompatibleBuild {
  channel: Channel;
  version: string;
  reason: string;
}

export interface Product {
  slug: string;
  name: string;
  tagline: string;
  description: string;
  category: string;
  kind: Kind;
  free: boolean;
  owned: boolean;
  store_url: string;
  icon_url: string | null;
  hero_url: string | null;
  gallery: GalleryImage[];
  channels: ChannelBuild[];
  incompatible?: IncompatibleBuild[];
  required_targets?: InstallTarget[];
  default_targets?: InstallTarget[];
  windows?: WindowsInstall;
}

export interface InstalledProduct {
  slug: string;
  name: string;
  kind: Kind;
  channel: Channel;
  build_id: string;
  version: string;
  size: number;
  launch_path?: string | null;
  launch_args: string[];
  locations: string[];
  targets: InstallTarget[];
  installed_at: number;
}

export interface Prefs {
  channel: Channel | null;
  targets: InstallTarget[] | null;
  desktop_shortcut?: boolean;
}

export interface Settings {
  auto_update: boolean;
}

export interface DownloadEntry {
  slug: string;
  name: string;
  phase: JobPhase;
  done: number;
  total: number;
  bytes_per_sec: number;
  error: string | null;
  paused: boolean;
}

/**
 * What a verify found, as its job's end tells it: the files checked (null when the launcher
 * had no record to check them by, or a repair carried on from an earlier verify), the damaged
 * or missing files it repaired, and whether it put back a shortcut or system entry.
 */
export interface VerifyFound {
  checked: number | null;
  damaged: number;
  shell: boolean;
}

/**
 * The launcher's word on a job as it goes (the event "job"); `error` only for a failure,
 * `verify` only for a verify's end (absent from an older launcher's).
 */
export interface JobEvent {
  slug: string;
  name: string;
  outcome: 'started' | 'finished' | 'failed' | 'paused';
  error: string | null;
  verify?: VerifyFound | null;
}

export interface DetectedProduct {
  version: string | null;
  formats: InstallTarget[];
}

/**
 * Where this computer puts each format: the folder of every target that has one here, and the
 * folder an application's own folder sits in, by the base its layout names.
 */
export interface InstallFolders {
  targets: Partial<Record<InstallTarget, string>>;
  app_dir_bases: Partial<Record<'ProgramFiles' | 'LocalAppDataPrograms', string>>;
}

export interface LibrarySnapshot {
  platform: Platform;
  installed: InstalledProduct[];
  downloads: DownloadEntry[];
  prefs: Record<string, Prefs>;
  detected: Record<string, DetectedProduct>;
  settings?: Settings;
  /** Sent by the launcher on this desktop; without it the folders of the build's platform show. */
  install_folders?: InstallFolders;
  /**
   * Installed products without a job whose files a verify found damaged, or whose last change
   * stopped part-way: any job of them repairs them.
   */
  needs_repair?: string[];
}

export type PendingLink =
  | { kind: 'library' }
  | { kind: 'updates' }
  | { kind: 'product'; slug: string }
  | { kind: 'unknown_product' };

export type LaunchOutcome = 'updating' | 'started';

/** A launcher command's failure. */
export interface ApiError {
  code: string;
  message: string;
}
