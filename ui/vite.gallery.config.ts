import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The blocks' gallery: a page for the browser tests only, never shipped with the launcher.
export default defineConfig({
  root: 'tests/gallery',
  base: '/gallery/',
  plugins: [svelte()],
  logLevel: 'warn',
  build: {
    outDir: '../../build/gallery',
    emptyOutDir: true,
    target: 'safari16',
    assetsInlineLimit: 0,
    modulePreload: false,
    reportCompressedSize: false,
  },
});
