// Long work done a slice of a few milliseconds per frame, so that typing, scrolling
// and painting go on meanwhile. Between slices the page paints: some engines hold
// painting back while tasks keep coming, however short.
import { afterNextFrame } from './idle';

const SLICE_MS = 10;

/**
 * The clock of one piece of work: the answer comes at once while the slice lasts;
 * once it is used up, after the next frame, with a fresh slice, and false (the
 * work should stop) when `goOn` answers false then.
 */
export function turnClock(goOn: () => boolean): () => Promise<boolean> {
  let deadline = performance.now() + SLICE_MS;
  return async () => {
    if (performance.now() < deadline) return true;
    await afterNextFrame();
    if (!goOn()) return false;
    deadline = performance.now() + SLICE_MS;
    return true;
  };
}
