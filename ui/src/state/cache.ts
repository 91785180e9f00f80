// The one thing the front-end keeps: the last product list per user, for an offline start.

import type { Product } from '../lib/types';

const PREFIX = 'loomtide.products.';

function storage(): Storage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function productsCacheKey(userId: string | null | undefined): string | null {
  return userId ? PREFIX + userId : null;
}

export function saveProductsCache(userId: string | null | undefined, list: unknown): void {
  const key = productsCacheKey(userId);
  if (!key) return;
  try {
    storage()?.setItem(key, JSON.stringify(list));
  } catch {
    // full or unavailable: no cache
  }
}

export function loadProductsCache(userId: string | null | undefined): Product[] {
  const key = productsCacheKey(userId);
  if (!key) return [];
  try {
    const text = storage()?.getItem(key);
    if (text == null) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as Product[]) : [];
  } catch {
    return [];
  }
}

export function clearProductsCaches(): void {
  try {
    const s = storage();
    if (!s) return;
    const keys: string[] = [];
    for (let i = 0; i < s.length; i++) {
      const k = s.key(i);
      if (k?.startsWith(PREFIX)) keys.push(k);
    }
    for (const k of keys) s.removeItem(k);
  } catch {
    // unavailable: nothing to clear
  }
}
