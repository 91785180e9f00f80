import type {
  ChannelBuild,
  DownloadEntry,
  InstallFolders,
  InstalledProduct,
  LibrarySnapshot,
  Me,
  Product,
} from '../lib/types';

export const ada: Me = {
  user_id: 'u-1',
  email: 'ada@example.com',
  display_name: 'Ada Byron',
  staff: false,
};
export const bob: Me = {
  user_id: 'u-2',
  email: 'bob.stone@example.com',
  display_name: null,
  staff: true,
};

export function product(slug: string, over: Partial<Product> = {}): Product {
  return {
    slug,
    name: slug[0].toUpperCase() + slug.slice(1),
    tagline: `${slug} tagline`,
    description: `${slug} description.`,
    category: 'Synth',
    kind: 'plugin',
    free: false,
    owned: true,
    store_url: `https://example.com/${slug}`,
    icon_url: null,
    hero_url: null,
    gallery: [],
    channels: [],
    ...over,
  };
}

/** A head build on the stable channel, 150 MB, of VST3 and CLAP. */
export function build(over: Partial<ChannelBuild> = {}): ChannelBuild {
  return {
    channel: 'stable',
    build_id: 'b-2',
    version: '2.0.0',
    notes: '',
    whats_new: '',
    total_size: 157_286_400,
    published_at: '2025-03-05T10:00:00Z',
    targets: ['VST3', 'CLAP'],
    ...over,
  };
}

/** Where the launcher on a Linux desktop puts each format: FHS and XDG folders. */
export const linuxFolders: InstallFolders = {
  targets: {
    Applications: '/home/ada/.local/share/Programs/Fernhollow Sound Guild',
    VST3: '/usr/local/lib/vst3',
    CLAP: '/usr/local/lib/clap',
    Support: '/var/lib/FernhollowSoundGuild',
    OBS: '/usr/local/lib/obs-plugins',
  },
  app_dir_bases: { ProgramFiles: '/opt', LocalAppDataPrograms: '/home/ada/.local/share/Programs' },
};

export function installed(slug: string, over: Partial<InstalledProduct> = {}): InstalledProduct {
  return {
    slug,
    name: slug[0].toUpperCase() + slug.slice(1),
    kind: 'plugin',
    channel: 'stable',
    build_id: '00000000-0000-4000-8000-000000000001',
    version: '1.0.0',
    size: 1024,
    launch_path: null,
    launch_args: [],
    locations: [],
    targets: ['VST3'],
    installed_at: 1_700_000_000,
    ...over,
  };
}

export function row(slug: string, over: Partial<DownloadEntry> = {}): DownloadEntry {
  return {
    slug,
    name: slug,
    phase: 'downloading',
    done: 0,
    total: 100,
    bytes_per_sec: 0,
    error: null,
    paused: false,
    ...over,
  };
}

export function snapshot(over: Partial<LibrarySnapshot> = {}): LibrarySnapshot {
  return {
    platform: 'windows',
    installed: [],
    downloads: [],
    prefs: {},
    detected: {},
    settings: { auto_update: false },
    ...over,
  };
}
