// Runs the built page in Debian's Chromium, served from 127.0.0.1 with the launcher's own
// content-security policy, and fails a test on any console error or policy violation.

import { createHash } from 'node:crypto';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { createRequire } from 'node:module';
import { afterAll, beforeAll } from 'vitest';
import { installFakeBridge, type FakeScript } from './fakeBridge';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const repo = resolve(ui, '..');
export const shotsDir = join(ui, 'build', 'screenshots');

const CHROMIUM = process.env.LT_CHROMIUM ?? '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** The policy the launcher serves its page with, read from the launcher's own source. */
export function launcherPolicy(): string {
  const header = readFileSync(join(repo, 'client/config/app_config.h'), 'utf8');
  const start = header.indexOf('content_security_policy =');
  if (start < 0) throw new Error('no content-security policy in the launcher configuration');
  const body = header.slice(start, header.indexOf(';\n', start));
  return [...body.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

/** The header a page gets: the policy with the hash of each script the folder holds. */
function pagePolicy(root: string): string {
  const hashes = readdirSync(join(root, 'assets'))
    .filter((f) => f.endsWith('.js'))
    .map(
      (f) =>
        `'sha256-${createHash('sha256')
          .update(readFileSync(join(root, 'assets', f)))
          .digest('base64')}'`,
    );
  return `${launcherPolicy()}; script-src 'self' ${hashes.join(' ')}`;
}

const axeSource = readFileSync(
  createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
  'utf8',
);
/** Where a page loads axe-core from: its own origin, which its policy lets scripts come from. */
const AXE_PATH = '/__axe/axe.min.js';

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

/** Serves `dist` at / and the gallery at /gallery/, each page with its policy header. */
export async function serve(): Promise<{ origin: string; close: () => Promise<void> }> {
  const roots = { '/gallery/': join(ui, 'build', 'gallery'), '/': join(ui, 'dist') };
  for (const r of Object.values(roots))
    if (!existsSync(join(r, 'index.html'))) throw new Error(`${r} is not built`);
  const policies = new Map(Object.entries(roots).map(([p, r]) => [p, pagePolicy(r)]));
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    // Cached, so the browser keeps its compiled code between the pages a file audits.
    if (url.pathname === AXE_PATH) {
      res
        .writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'max-age=86400' })
        .end(axeSource);
      return;
    }
    // The browser asks for an icon by itself; the launcher's web view does not.
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const prefix = url.pathname.startsWith('/gallery/') ? '/gallery/' : '/';
    const root = roots[prefix];
    let rel = decodeURIComponent(url.pathname.slice(prefix.length)) || 'index.html';
    rel = normalize(rel).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, rel);
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
    };
    if (file.endsWith('.html')) headers['Content-Security-Policy'] = policies.get(prefix)!;
    // The built files are named by their content: cached, each page of a file reuses the
    // compiled script and the parsed fonts of the one before.
    else if (rel.startsWith('assets/')) headers['Cache-Control'] = 'max-age=86400, immutable';
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const port = (server.address() as { port: number }).port;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'lt-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    locale: 'en-US',
    timezoneId: 'UTC',
    viewport: { width: 1200, height: 800 },
    deviceScaleFactor: 1,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface OpenPage {
  page: Page;
  /** Console errors, uncaught exceptions and policy violations seen so far. */
  problems(): Promise<string[]>;
}

/** Opens `path` with the fake bridge scripted by `script` (no bridge when it is null). */
export async function open(
  browser: Browser,
  origin: string,
  path: string,
  script: FakeScript | null,
  options: {
    width?: number;
    height?: number;
    reducedMotion?: boolean;
    scale?: number;
    /** Runs before the page is asked for (routes that change or hold what it loads). */
    prepare?: (page: Page) => Promise<void>;
    /** How far the page has loaded when `open` answers (the load event unless told). */
    waitUntil?: 'commit' | 'load';
  } = {},
): Promise<OpenPage> {
  const page = await browser.context.newPage();
  const width = options.width ?? 1200;
  const height = options.height ?? 800;
  await page.setViewportSize({ width, height });
  // The desktop's text scale zooms the whole page: fewer CSS pixels, each drawn larger.
  if (options.scale && options.scale !== 1) {
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Emulation.setDeviceMetricsOverride', {
      width,
      height,
      deviceScaleFactor: options.scale,
      mobile: false,
    });
  }
  await page.emulateMedia({ reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference' });
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  if (script) await page.addInitScript(installFakeBridge, script);
  else
    await page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __violations: string[] }).__violations = seen;
      document.addEventListener('securitypolicyviolation', (e) =>
        seen.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
    });
  await options.prepare?.(page);
  await page.goto(origin + path, { waitUntil: options.waitUntil ?? 'load' });
  return {
    page,
    async problems() {
      const violations = await page.evaluate(
        () =>
          (window.__fake?.violations ??
            (window as unknown as { __violations: string[] }).__violations ??
            []) as string[],
      );
      return [...errors, ...violations.map((v) => `policy violation: ${v}`)];
    },
  };
}

interface AxeFinding {
  rule: string;
  impact: string;
  help: string;
  targets: string[];
}

/** The serious and critical findings of axe-core (every rule it runs by default) in the page. */
async function audit(page: Page): Promise<AxeFinding[]> {
  // Loaded as a script of the page's own origin rather than evaluated through the debugging
  // protocol: the browser then compiles it once for all the pages of a file, not once a page.
  if (!(await page.evaluate(() => 'axe' in window)))
    await page.evaluate(
      (src) =>
        new Promise<void>((ok, fail) => {
          const script = document.createElement('script');
          script.src = src;
          script.onload = () => {
            script.remove();
            ok();
          };
          script.onerror = () => {
            script.remove();
            fail(new Error(`axe-core did not load from ${src}`));
          };
          document.head.append(script);
        }),
      AXE_PATH,
    );
  return page.evaluate(async () => {
    type Result = {
      violations: Array<{
        id: string;
        impact: string;
        help: string;
        nodes: Array<{ target: string[] }>;
      }>;
    };
    const axe = (
      window as unknown as { axe: { run(context: Document, options: object): Promise<Result> } }
    ).axe;
    const { violations } = await axe.run(document, { resultTypes: ['violations'] });
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        targets: v.nodes.map((n) => n.target.join(' ')),
      }));
  });
}

/** Fails on any serious or critical finding of axe-core in the page as it stands. */
export async function expectAccessible(page: Page, what: string): Promise<void> {
  const found = await audit(page);
  if (found.length === 0) return;
  const lines = found.map(
    (f) => `  ${f.impact} ${f.rule}: ${f.help}\n${f.targets.map((t) => `      ${t}`).join('\n')}`,
  );
  throw new Error(`accessibility problems in ${what}:\n${lines.join('\n')}`);
}

/** Writes a screenshot once the fonts are in and the motion has settled; then checks the page with axe-core. */
export async function shoot(
  page: Page,
  name: string,
  clip?: { x: number; y: number; width: number; height: number },
): Promise<void> {
  mkdirSync(shotsDir, { recursive: true });
  await page.evaluate(async () => {
    await document.fonts.ready;
    // Entrances (fades, rises) are brought to their end rather than waited out, and what their
    // ends start is let run (a few rounds at most); the endless ones are stopped by the
    // screenshot itself.
    for (let round = 0; round < 5; round++) {
      const finite = document
        .getAnimations()
        .filter(
          (a) => a.playState !== 'finished' && a.effect?.getComputedTiming().endTime !== Infinity,
        );
      if (finite.length === 0) break;
      for (const a of finite)
        try {
          a.finish();
        } catch {
          // One with no end to reach (a zero playback rate) is left as it is.
        }
      await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    }
  });
  await page.screenshot({ path: join(shotsDir, `${name}.png`), animations: 'disabled', clip });
  await expectAccessible(page, name);
}

/** One served page folder and one browser for a test file; `open` opens a page in them. */
export function browserSuite() {
  let server: Awaited<ReturnType<typeof serve>> | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    server = await serve();
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  const openPage = (
    path: string,
    script: FakeScript | null,
    options?: Parameters<typeof open>[4],
  ) => open(browser!, server!.origin, path, script, options);
  return {
    open: openPage,
    /** Opens the page signed in, once the signed-in frame shows. */
    async shell(script: FakeScript, options?: Parameters<typeof open>[4]): Promise<OpenPage> {
      const p = await openPage('/', script, options);
      await p.page.locator('[data-testid="shell"]').waitFor();
      return p;
    },
  };
}
