/** A fraction held to 0..1; anything that is not a number counts as 0. */
export function clamp01(value: number): number {
  if (!Number.isFinite(value)) return value === Infinity ? 1 : 0;
  return Math.min(1, Math.max(0, value));
}

/** How many of `segments` segments are lit at `value`. */
export function litSegments(value: number, segments: number): number {
  return Math.round(clamp01(value) * segments);
}
