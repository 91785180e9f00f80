import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

declare const process: { env: Record<string, string | undefined> };

// The launcher embeds exactly what lands in dist/: the page, one script bundle, one style
// sheet, the logo and the font files, each under a content-hashed name.
export default defineConfig({
  plugins: [svelte()],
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
