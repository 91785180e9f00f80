import { describe, expect, it } from 'vitest';
import { browserSuite, shoot } from './harness';

const suite = browserSuite();

describe('gallery of the blocks', () => {
  it.each([false, true])('draws every block (reduced motion %s)', async (reducedMotion) => {
    const p = await suite.open('/gallery/', null, { width: 1200, height: 2200, reducedMotion });
    const { page } = p;
    await page.locator('[data-testid="gallery"]').waitFor();
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    if (reducedMotion)
      // Even a 10 µs animation ends only on the next frame, which a busy machine draws late.
      await page.waitForFunction(
        () =>
          getComputedStyle(document.querySelector('[aria-label="Waiting"] .sweep')!).opacity ===
          '0',
      );

    const looks = await page.evaluate(() => {
      const css = (sel: string) => getComputedStyle(document.querySelector(sel)!);
      const bar = document.querySelector('[aria-label="Half"]')!;
      const wait = document.querySelector('[aria-label="Waiting"] .sweep')!;
      const img = (alt: string) =>
        document.querySelectorAll('[data-block="image"] img')[
          ['square', 'banner', 'cover'].indexOf(alt)
        ];
      return {
        body: css('body').backgroundColor,
        font: css('body').fontFamily,
        primary: css('[data-block="button"] .key-on').backgroundImage.includes('rgb(0, 255, 72)'),
        lg: css('[data-block="button"] .size-lg').height,
        lit: bar.querySelectorAll('.fill.lit').length,
        halfNow: bar.getAttribute('aria-valuenow'),
        overLit: document.querySelectorAll('[aria-label="Over"] .fill.lit').length,
        waitAnimation: getComputedStyle(wait).animationName,
        waitDuration: getComputedStyle(wait).animationDuration,
        waitOpacity: getComputedStyle(wait).opacity,
        square: img('square')?.className,
        banner: img('banner')?.className,
        cover: img('cover')?.className,
        fallback: document.querySelector('[data-block="image"] .fallback')?.textContent,
        // Each avatar's initials on one line, as cased by the page: "ß" is not made "SS".
        avatars: [...document.querySelectorAll<HTMLElement>('[data-block="avatar"] .avatar')].map(
          (a) => {
            const drawn = getComputedStyle(a, '::before');
            const fontSize = parseFloat(drawn.fontSize);
            const probe = document.createElement('span');
            probe.textContent = a.dataset.initials ?? '';
            probe.style.cssText = `position:absolute;font:${drawn.font};letter-spacing:${drawn.letterSpacing};text-transform:${drawn.textTransform};white-space:${drawn.whiteSpace};max-width:${a.clientWidth}px`;
            document.body.append(probe);
            const lines = Math.round(probe.getBoundingClientRect().height / fontSize);
            const text = probe.innerText;
            probe.remove();
            return `${text} ${lines}`;
          },
        ),
        alertRoles: [...document.querySelectorAll('[data-block="callout"] [role]')].map((e) =>
          e.getAttribute('role'),
        ),
        interLoaded: document.fonts.check('14px "Inter Variable"'),
        // On every key face the busy dots are drawn in the key's own text colour.
        busyDots: [...document.querySelectorAll('[data-block="button"] [aria-busy="true"]')].map(
          (b) =>
            getComputedStyle(b.querySelector('.led')!).backgroundColor ===
            getComputedStyle(b).color,
        ),
      };
    });
    expect(looks).toMatchObject({
      body: 'rgb(23, 23, 23)',
      primary: true,
      lg: '48px',
      lit: 12,
      halfNow: '50',
      overLit: 24,
      waitAnimation: 'sweep',
      fallback: 'No picture',
      avatars: ['AB 1', 'AB 1', 'T 1', ' 0', 'ßQ 1', '🌊A 1'],
      alertRoles: ['status', 'status', 'status', 'alert', 'status'],
      interLoaded: true,
      busyDots: [true, true, true, true],
    });
    expect(looks.font).toContain('Inter Variable');
    expect(looks.square).toContain('cover');
    expect(looks.banner).toContain('contain');
    expect(looks.cover).toContain('cover');
    if (reducedMotion) {
      expect(looks.waitDuration).toBe('1e-05s');
      expect(looks.waitOpacity).toBe('0');
    } else {
      expect(looks.waitDuration).toBe('1.2s');
    }
    await shoot(page, reducedMotion ? 'gallery-reduced-motion' : 'gallery');
    expect(await p.problems()).toEqual([]);
    await page.close();
  });
});
