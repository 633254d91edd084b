import { afterEach, describe, expect, it, vi } from 'vitest';
import { sortInTurns } from './sortInTurns';

interface Item {
  key: number;
  at: number;
}
const byKey = (a: Item, b: Item) => a.key - b.key;

// Items with many equal keys, so that a sort that loses their order shows it.
function items(count: number, distinct: number): Item[] {
  let seed = 5;
  return Array.from({ length: count }, (_, at) => ({ key: (seed = (seed * 1103515245 + 12345) % 2147483648) % distinct, at }));
}

afterEach(() => vi.restoreAllMocks());

describe('sortInTurns', () => {
  // Around the lengths where runs and merges begin and end.
  const cases: [number, number][] = [
    [0, 1],
    [1, 1],
    [511, 7],
    [512, 7],
    [513, 7],
    [1024, 3],
    [1543, 50],
    [5000, 2],
    [20_000, 1000],
  ];

  it.each(cases)('%i items of %i keys come out as the stable sort has them, in one turn or in many', async (count, distinct) => {
    const list = items(count, distinct);
    const want = list.slice().sort(byKey);
    expect(await sortInTurns(list, byKey, () => true)).toEqual(want);
    // A clock that runs out at every look: every slice waits for a frame.
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 100));
    const turns = vi.fn(() => true);
    expect(await sortInTurns(list, byKey, turns)).toEqual(want);
    if (count > 512) expect(turns).toHaveBeenCalled();
    expect(list.map((i) => i.at)).toEqual(Array.from({ length: count }, (_, i) => i));
  });

  it('gives up between slices once it is no longer wanted', async () => {
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 100));
    let asked = 0;
    expect(await sortInTurns(items(5000, 10), byKey, () => ++asked < 3)).toBeNull();
    expect(asked).toBe(3);
  });
});
