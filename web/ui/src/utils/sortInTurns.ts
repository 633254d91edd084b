// A stable sort of a long list cut into slices, one per frame, so that the page
// goes on while 200,000 texts are put in order. The result is the one of
// Array.prototype.sort with the same comparison (a stable sort).
import { turnClock } from './turns';

// Runs this long are sorted by the engine's own sort before they are merged. The
// clock is looked at between runs and every STEP merged items: both are kept small
// enough that an engine comparing texts slowly (the window's) still ends its slice
// in time instead of holding a frame for tens of milliseconds.
const RUN = 64;
const STEP = 128;

/**
 * Sorts a copy of `items`; answers null, without finishing, once `goOn`
 * answers false between two slices.
 */
export async function sortInTurns<T>(
  items: readonly T[],
  compare: (a: T, b: T) => number,
  goOn: () => boolean,
): Promise<T[] | null> {
  const n = items.length;
  let src = items.slice();
  const keepGoing = turnClock(goOn);

  for (let lo = 0; lo < n; lo += RUN) {
    const run = src.slice(lo, lo + RUN).sort(compare);
    for (let i = 0; i < run.length; i += 1) src[lo + i] = run[i];
    if (!(await keepGoing())) return null;
  }
  let dst: T[] = new Array<T>(n);
  for (let width = RUN; width < n; width *= 2) {
    for (let lo = 0; lo < n; lo += 2 * width) {
      const mid = Math.min(lo + width, n);
      const hi = Math.min(lo + 2 * width, n);
      let i = lo;
      let j = mid;
      let o = lo;
      while (i < mid && j < hi) {
        // Equal items: the left one first, which keeps the sort stable.
        dst[o++] = compare(src[j], src[i]) < 0 ? src[j++] : src[i++];
        if ((o & (STEP - 1)) === 0 && !(await keepGoing())) return null;
      }
      while (i < mid) dst[o++] = src[i++];
      while (j < hi) dst[o++] = src[j++];
    }
    [src, dst] = [dst, src];
  }
  return src;
}
