// Resolves when the page has nothing else to do (where the browser can tell;
// elsewhere on the next turn of the event loop), or after a second at most.
export function whenIdle(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => resolve(), { timeout: 1000 });
    else setTimeout(resolve, 0);
  });
}

// Resolves once the page has had the chance to paint what is already rendered
// (after its next frame; without frames, on the next turn of the event loop).
export function afterNextFrame(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0));
    else setTimeout(resolve, 0);
  });
}

// Resolves on the next turn of the event loop, after the input and rendering
// that waited. A message is used rather than a timer: chained timers are held
// back to 4 ms each, and long work cut into many slices would spend more time
// waiting than working.
let channel: MessageChannel | null = null;
const waiting: (() => void)[] = [];
export function nextTurn(): Promise<void> {
  return new Promise<void>((resolve) => {
    if (typeof MessageChannel !== 'function') {
      setTimeout(resolve, 0);
      return;
    }
    if (!channel) {
      channel = new MessageChannel();
      channel.port1.onmessage = () => waiting.shift()?.();
      // Under Node (the unit tests) an open port would keep the process alive.
      (channel.port1 as { unref?: () => void }).unref?.();
    }
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });
}
