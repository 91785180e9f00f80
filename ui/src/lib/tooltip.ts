import type { Attachment } from 'svelte/attachments';

/**
 * A tooltip for the pointer alone: `text` is the element's title only while the pointer is over
 * it. A title is read by assistive technology as the element's description, and where the text
 * only repeats the element's name (a name cut short on screen, an abbreviation's long form that
 * is already its name) that description says nothing new.
 */
export function pointerTitle(text: string | undefined): Attachment<HTMLElement> {
  return (el) => {
    if (!text) return;
    const show = () => el.setAttribute('title', text);
    const hide = () => el.removeAttribute('title');
    el.addEventListener('pointerenter', show);
    el.addEventListener('pointerleave', hide);
    return () => {
      el.removeEventListener('pointerenter', show);
      el.removeEventListener('pointerleave', hide);
      hide();
    };
  };
}
