export type Fit = 'auto' | 'cover' | 'contain';

/**
 * How a loaded picture sits in its frame. "auto" covers when the picture's shape is close to
 * the frame's and contains it otherwise; a frame of unknown size contains.
 */
export function chooseFit(
  fit: Fit | string,
  natural: { width: number; height: number },
  frame: { width: number; height: number },
): 'cover' | 'contain' {
  if (fit === 'cover') return 'cover';
  if (fit !== 'auto') return 'contain';
  if (natural.width <= 0 || natural.height <= 0 || frame.width <= 0 || frame.height <= 0)
    return 'contain';
  const ratio = natural.width / natural.height / (frame.width / frame.height);
  return ratio > 0.85 && ratio < 1.25 ? 'cover' : 'contain';
}
