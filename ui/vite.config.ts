import { defineConfig } from 'vitest/config';
import { createServer, type Plugin } from 'vite';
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

// The sign-in screen as the app first draws it, rendered into the page at build time: a user
// without a stored session sees the form as soon as the page and its style sheet are in, and
// the script takes the same elements over (text typed meanwhile stays) instead of drawing them
// again. The launcher marks the page when it knows no session is stored; otherwise the copy
// stays hidden and the app starts afresh.
const firstScreenMark = '<!--first-screen-->';

async function renderFirstScreen(root: string): Promise<string> {
  const server = await createServer({
    root,
    configFile: false,
    mode: 'production',
    plugins: [svelte()],
    build: { assetsInlineLimit: 0 },
    server: { middlewareMode: true, hmr: false, ws: false },
    appType: 'custom',
    logLevel: 'error',
  });
  try {
    const { render } = await server.ssrLoadModule('svelte/server');
    const app = await server.ssrLoadModule('/src/App.svelte');
    return render(app.default, { props: { first: 'sign-in' } }).body;
  } finally {
    await server.close();
  }
}

function drawFirstScreen(): Plugin {
  let root = '.';
  return {
    name: 'draw-first-screen',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html, ctx) {
        if (!html.includes(firstScreenMark)) return html;
        let body = await renderFirstScreen(root);
        // Files the screen names (the logo) go by the names the build gave them: hydration
        // leaves a drawn image's address as it found it.
        for (const file of Object.keys(ctx.bundle ?? {})) {
          const m = /^assets\/(.+)-[^-/]+(\.[a-z0-9]+)$/.exec(file);
          if (m) body = body.replaceAll(`/src/assets/${m[1]}${m[2]}`, `/${file}`);
        }
        if (body.includes('/src/'))
          throw new Error('the first screen names a file the build did not emit');
        // WebKit lays out and paints nothing while a deferred script is still on its way (the
        // document counts as being parsed until it has run), so the entry script goes last and
        // runs as soon as it is in, after the page was drawn.
        const entry = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html);
        if (!entry) throw new Error('no entry script in the page');
        return html
          .replace(entry[0], '')
          .replace(firstScreenMark, body)
          .replace(
            '</body>',
            `  <script type="module" async crossorigin src="${entry[1]}"></script>\n  </body>`,
          );
      },
    },
  };
}

// The launcher embeds exactly what lands in dist/: the page, one script bundle, one style
// sheet, the logo and the font files, each under a content-hashed name.
export default defineConfig({
  plugins: [svelte(), preloadFirstScreen(), drawFirstScreen()],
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
