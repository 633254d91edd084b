// Drop-downs announce themselves when they open, and every other open one closes.
export const DROPDOWN_OPENED = 'dropdown-opened';

export function announceDropdown(name: string): void {
  window.dispatchEvent(new CustomEvent(DROPDOWN_OPENED, { detail: name }));
}

/** Calls `close` whenever another drop-down opens; answers the function that stops listening. */
export function closeOnOtherDropdown(name: string, close: () => void): () => void {
  const listener = (event: Event) => {
    if ((event as CustomEvent).detail !== name) close();
  };
  window.addEventListener(DROPDOWN_OPENED, listener);
  return () => window.removeEventListener(DROPDOWN_OPENED, listener);
}

/**
 * Closes a pop-up on a click outside it, on Escape and on a window resize;
 * answers the function that stops listening.
 */
export function closeOnDismiss(isInside: (target: Node | null) => boolean, close: () => void): () => void {
  const onClick = (event: MouseEvent) => {
    if (!isInside(event.target as Node | null)) close();
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') close();
  };
  document.addEventListener('click', onClick, true);
  document.addEventListener('keydown', onKey);
  window.addEventListener('resize', close);
  return () => {
    document.removeEventListener('click', onClick, true);
    document.removeEventListener('keydown', onKey);
    window.removeEventListener('resize', close);
  };
}
