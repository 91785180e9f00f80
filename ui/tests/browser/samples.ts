// The sample catalogue the browser suites draw: pictures, builds, products, installed records,
// download rows and a signed-in bridge script.

import { linuxFolders } from '../../src/test/fixtures';
import type { FakeScript } from './fakeBridge';

export const ada = {
  user_id: 'u-1',
  email: 'ada@example.com',
  display_name: 'Ada Byron',
  staff: true,
};
export const plain = {
  user_id: 'u-2',
  email: 'bob.stone@example.com',
  display_name: null,
  staff: false,
};

/** A generated picture, so no test depends on files or the network. */
export function art(hue: number, w = 1600, h = 1000, label = ''): string {
  const text = label
    ? `<text x="${w * 0.06}" y="${h * 0.9}" fill="#fff" fill-opacity="0.8" font-family="sans-serif" font-size="${h * 0.07}">${label}</text>`
    : '';
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${hue},35%,22%)"/><stop offset="1" stop-color="hsl(${hue + 40},30%,8%)"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/><circle cx="${w * 0.7}" cy="${h * 0.45}" r="${h * 0.28}" fill="hsl(${hue},70%,55%)" fill-opacity="0.35"/>${text}</svg>`;
  return `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`;
}

export const build = (
  id: string,
  version: string,
  targets: string[],
  size = 157_286_400,
  over: object = {},
) => ({
  channel: 'stable',
  build_id: id,
  version,
  notes: '',
  whats_new: '',
  total_size: size,
  published_at: '2025-03-05T10:00:00Z',
  targets,
  ...over,
});

export function product(
  slug: string,
  name: string,
  kind: 'app' | 'plugin',
  owned: boolean,
  hue: number,
  extra: object = {},
) {
  return {
    slug,
    name,
    kind,
    owned,
    free: false,
    category: kind === 'app' ? 'Performance' : 'Effect',
    tagline: `${name}, made for the stage and the studio`,
    description: `${name} does things. More.`,
    store_url: `https://example.com/${slug}`,
    icon_url: null,
    hero_url: art(hue),
    gallery: [] as object[],
    channels: [
      build(`${slug}-2`, '2.0.0', kind === 'app' ? ['Applications', 'Support'] : ['VST3', 'CLAP']),
    ],
    ...extra,
  };
}

export const catalogue = [
  product('tandrel', 'Tandrel', 'app', true, 140),
  product('loomdeck', 'Loomdeck', 'app', true, 200),
  product('brisk', 'Brisk', 'plugin', true, 30),
  product('corvid', 'Corvid Delay', 'plugin', true, 260),
  product('dune', 'Dune Reverb', 'plugin', true, 20),
  product('ember', 'Ember Drive', 'plugin', true, 0),
  product('fable', 'Fable Chorus', 'plugin', true, 300),
  product('gale', 'Gale', 'plugin', false, 180),
  product('hollow', 'Hollow Verb', 'plugin', false, 90),
  product('iris', 'Iris EQ', 'plugin', false, 320),
  product('jun', 'Jun Comp', 'plugin', false, 60),
];

export const installed = (
  slug: string,
  name: string,
  kind: string,
  build_id: string,
  targets: string[],
  over: object = {},
) => ({
  slug,
  name,
  kind,
  channel: 'stable',
  build_id,
  version: build_id.endsWith('-2') ? '2.0.0' : '1.4.0',
  size: 52_428_800,
  launch_path: null,
  launch_args: [],
  locations: [] as string[],
  targets,
  installed_at: 1_700_000_000,
  ...over,
});

export const row = (slug: string, name: string, over: object = {}) => ({
  slug,
  name,
  phase: 'downloading',
  done: 41_943_040,
  total: 157_286_400,
  bytes_per_sec: 5_242_880,
  error: null,
  paused: false,
  ...over,
});

export const baseSnapshot = {
  platform: 'windows',
  installed: [
    installed('tandrel', 'Tandrel', 'app', 'tandrel-1', ['Applications', 'Support']),
    installed('brisk', 'Brisk', 'plugin', 'brisk-2', ['VST3', 'CLAP']),
  ],
  downloads: [] as object[],
  prefs: {} as Record<string, object>,
  detected: { corvid: { version: '1.2.0', formats: ['VST3'] } } as Record<string, object>,
  settings: { auto_update: false },
  install_folders: linuxFolders,
};

/** A signed-in launcher with the sample catalogue; `over` replaces single answers. */
export function script(
  over: Partial<Record<string, unknown>> = {},
  user: object = ada,
): FakeScript {
  return {
    always: {
      current_user: { ok: user },
      take_pending_link: { ok: null },
      products: { ok: catalogue },
      library_state: { ok: baseSnapshot },
      pending_update: { ok: null },
      helper_approval: { ok: false },
      'plugin:app|version': { ok: '0.2.6' },
      ...(over as FakeScript['always']),
    },
  };
}
