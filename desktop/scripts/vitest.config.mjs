// The page scripts' tests run with the front-end's vitest (scripts/test.d/35-page-scripts.sh);
// a plain object, since nothing here can import from ui/node_modules.
export default {
  // Vite keeps its cache beside the runner, not in the source tree.
  cacheDir: '../../ui/node_modules/.vite-page-scripts',
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['*.test.js'],
  },
};
