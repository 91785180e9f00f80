// The product page as the launcher shows it on a Linux desktop: the web view's user-agent text
// names Linux, the builds are still asked for as "windows", and the launcher says where this
// computer puts each format.
import { vi } from 'vitest';

vi.hoisted(() => {
  // WebKitGTK's own text; the labels are read from it when their module loads.
  Object.defineProperty(navigator, 'userAgent', {
    value:
      'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) ' +
      'Version/60.5 Safari/605.1.15',
    configurable: true,
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import type { Product } from '../lib/types';
import { desktopOf, systemLabel } from '../state/labels';
import { libraryStore } from '../state/library.svelte';
import { session } from '../state/session.svelte';
import { fake } from '../test/fakeBridge';
import { ada, build, installed, linuxFolders, product, snapshot } from '../test/fixtures';
import { render } from '../test/render';
import ProductPage from './ProductPage.svelte';

const folders = linuxFolders;

describe('the product page on a Linux desktop', () => {
  afterEach(() => {
    libraryStore.stop();
    libraryStore.snapshot = snapshot();
  });

  async function page(p: Product, snap: Parameters<typeof snapshot>[0]) {
    session.user = ada;
    fake.once('products', { ok: [p] });
    await libraryStore.refresh();
    libraryStore.snapshot = snapshot({ install_folders: folders, ...snap });
    const { target } = render(ProductPage, { slug: p.slug });
    const text = (sel: string) =>
      [...target.querySelectorAll(sel)].map((e) => e.textContent!.replace(/\s+/g, ' ').trim());
    return { target, text };
  }

  it('an installed plug-in: its folders, its files under each, the file manager and Linux', async () => {
    const { target, text } = await page(
      product('brisk', {
        name: 'Brisk',
        channels: [build({ targets: ['VST3', 'CLAP', 'OBS', 'Support'] })],
        required_targets: ['Support'],
      }),
      {
        installed: [
          installed('brisk', {
            build_id: 'b-2',
            targets: ['VST3', 'Support'],
            locations: ['/usr/local/lib/vst3/Brisk.vst3', '/var/lib/FernhollowSoundGuild/Brisk'],
          }),
        ],
      },
    );
    expect(text('.locations .head .title')).toEqual(['Install locations']);
    expect(text('.locations .head button')).toEqual(['Show in file manager']);
    expect(text('.locations .location')).toEqual([
      'VST3 /usr/local/lib/vst3 Brisk.vst3',
      'CLAP /usr/local/lib/clap Off',
      'OBS /usr/local/lib/obs-plugins Off',
      'Data /var/lib/FernhollowSoundGuild Brisk',
    ]);
    expect(text('.text .facts')).toEqual(['VST3 · Linux · 150 MB']);
    // The note names hosts that run here, and is part of the page: not read out as it opens.
    const note = target.querySelector('.daw-note')!;
    expect(note.getAttribute('role')).toBe('note');
    expect(text('.daw-note')[0]).toContain('a plug-in that Bitwig Studio, REAPER or another DAW');
  });

  it('an application not yet installed: the folder its layout names, and no AU folder', async () => {
    const { text } = await page(
      product('tidewell', {
        name: 'Tidewell',
        kind: 'app',
        channels: [
          build({
            targets: ['Applications', 'Components'],
            windows: { app_dir: { base: 'ProgramFiles', folder: 'Tidewell' }, shortcuts: [] },
          }),
        ],
      }),
      {},
    );
    expect(text('.locations .head .title')).toEqual(['Installs to']);
    expect(text('.locations .location')).toEqual(['App /opt/Tidewell', 'AU Components']);
    expect(text('.text .facts')).toEqual(['Standalone app · AU · Linux · 150 MB']);
  });

  it('an application with a desktop shortcut: the applications menu, not the Start menu', async () => {
    const { text } = await page(
      product('tidewell', {
        name: 'Tidewell',
        kind: 'app',
        channels: [
          build({
            targets: ['Applications'],
            windows: { shortcuts: [{ location: 'Desktop', default_on: true }] },
          }),
        ],
      }),
      { installed: [installed('tidewell', { kind: 'app', build_id: 'b-2' })] },
    );
    expect(text('.maintenance .row-desc')).toContain(
      'A shortcut to Tidewell on the desktop. The applications menu always has one.',
    );
  });

  it('a product with no build for this computer says so for Linux', async () => {
    const { text } = await page(product('mistral', { name: 'Mistral' }), {});
    expect(text('.text .actions button')).toEqual(['Not yet on Linux']);
    expect(text('.text .facts')).toEqual(['Not yet on Linux']);
  });
});

describe('the desktop told by the user-agent text', () => {
  it.each<[string, string, ReturnType<typeof desktopOf>]>([
    ['WebKitGTK', navigator.userAgent, 'linux'],
    ['Chromium on Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/140', 'linux'],
    ['Android', 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36', 'other'],
    ['macOS', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'mac'],
    ['Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/140', 'other'],
  ])('%s', (_name, ua, desktop) => expect(desktopOf(ua)).toBe(desktop));

  it('names the system a build runs on as the user knows it', () => {
    expect(systemLabel('windows', 'linux')).toBe('Linux');
    expect(systemLabel('windows', 'other')).toBe('Windows');
    expect(systemLabel('macos', 'mac')).toBe('macOS');
  });
});
