import { defineConfig } from 'vitest/config';

// The page in a real browser: Debian's Chromium against the built files.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    maxWorkers: 2,
  },
});
