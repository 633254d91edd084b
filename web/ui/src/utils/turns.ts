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

// Items gone over between two looks at the clock: a look costs a turn of the promise queue.
export const LOOK_EVERY = 1024;

/**
 * Calls `step` for each index below `count` on the clock `keepGoing` (one made by
 * `turnClock`, which passes that share); answers false, unfinished, once the clock
 * says to stop.
 */
export async function forEachInTurns(
  count: number,
  step: (at: number) => void,
  keepGoing: () => Promise<boolean>,
): Promise<boolean> {
  for (let at = 0; at < count; at += 1) {
    step(at);
    if (at % LOOK_EVERY === LOOK_EVERY - 1 && !(await keepGoing())) return false;
  }
  return true;
}
