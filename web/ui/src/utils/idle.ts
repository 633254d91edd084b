// Resolves when the page has nothing else to do (where the browser can tell;
// elsewhere on the next turn of the event loop), or after a second at most.
export function whenIdle(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 1000 });
    else setTimeout(resolve, 0);
  });
}
