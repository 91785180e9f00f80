export const TOAST_MS = 6000;

class Toast {
  message = $state<string | null>(null);
  /** Counts the texts shown, so the same text shown again is a new toast (and read again). */
  shown = $state(0);
  #timer: ReturnType<typeof setTimeout> | undefined;

  /** Shows `text` at once, replacing any other, for the full 6 s. */
  show(text: string): void {
    this.message = text;
    this.shown++;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.message = null;
      this.#timer = undefined;
    }, TOAST_MS);
  }
}

export const toast = new Toast();
