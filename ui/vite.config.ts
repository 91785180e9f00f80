import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

declare const process: { env: Record<string, string | undefined> };

// What the first screen draws besides the script and the style sheet: the Latin face of the
// font, which the page would otherwise ask for only once its text is laid out (drawing it first
// in a fallback face), and the logo. Asked for while the script loads.
const firstScreen: [RegExp, Record<string, string>][] = [
  [
    /^assets\/inter-latin-wght-normal-[^/]*\.woff2$/,
    { as: 'font', type: 'font/woff2', crossorigin: '' },
  ],
  [/^assets\/logo-[^/]*\.svg$/, { as: 'image', type: 'image/svg+xml' }],
];

function preloadFirstScreen(): Plugin {
  return {
    name: 'preload-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        return Object.keys(ctx.bundle ?? {}).flatMap((file) =>
          firstScreen
            .filter(([name]) => name.test(file))
            .map(([, attrs]) => ({
              tag: 'link',
              attrs: { rel: 'preload', href: `/${file}`, ...attrs },
              injectTo: 'head' as const,
            })),
        );
      },
    },
  };
}

// The launcher embeds exactly what lands in dist/: the page, one script bundle, one style
// sheet, the logo and the font files, each under a content-hashed name.
export default defineConfig({
  plugins: [svelte(), preloadFirstScreen()],
  // Unit tests mount components in jsdom: they need Svelte's browser build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // Inlined assets would need data: fonts and bloat the bundle; keep every file separate.
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    // The first mount of a test file compiles its components; a busy machine needs a moment.
    testTimeout: 20_000,
  },
});
