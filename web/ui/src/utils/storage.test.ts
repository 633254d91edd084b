import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The module remembers refusals for the page's life: each test gets a fresh one.
async function load() {
  vi.resetModules();
  return import('./storage');
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `t${i}`, title: `Título "${i}"\n`, year: i % 3 ? i : null }));

describe('long lists in local storage', () => {
  it.each([0, 1, 499, 500, 501, 1234])('writes %i rows as the same text as one JSON.stringify', async (n) => {
    const { writeStoredList } = await load();
    expect(await writeStoredList('svt_x', rows(n), () => true)).toBe(true);
    expect(localStorage.getItem('svt_x')).toBe(JSON.stringify(rows(n)));
  });

  it('gives up a write that a newer one replaced', async () => {
    const { writeStoredList } = await load();
    const setItem = vi.spyOn(localStorage, 'setItem');
    let current = true;
    const running = writeStoredList('svt_x', rows(2000), () => current);
    current = false;
    expect(await running).toBe(false);
    expect(setItem).not.toHaveBeenCalled();
  });

  it('does not try again a list at least as long as one refused for lack of room', async () => {
    const { writeStoredList } = await load();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(await writeStoredList('svt_x', rows(600), () => true)).toBe(false);
    expect(await writeStoredList('svt_x', rows(600), () => true)).toBe(false);
    expect(await writeStoredList('svt_x', rows(900), () => true)).toBe(false);
    expect(setItem).toHaveBeenCalledTimes(1);
    // Another key, and a shorter list, are tried.
    setItem.mockRestore();
    expect(await writeStoredList('svt_y', rows(900), () => true)).toBe(true);
    expect(await writeStoredList('svt_x', rows(599), () => true)).toBe(true);
    expect(localStorage.getItem('svt_x')).toBe(JSON.stringify(rows(599)));
    // Written again, the key is tried at any length.
    expect(await writeStoredList('svt_x', rows(900), () => true)).toBe(true);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['in one piece', 3, 4_000_000],
    ['in slices', 3000, 4_000],
  ])('does not finish nor store a text above any web view\'s room (%s)', async (_how, count, width) => {
    const { writeStoredList, STORED_TEXT_CEILING } = await load();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const setItem = vi.spyOn(localStorage, 'setItem');
    const big = Array.from({ length: count }, (_, i) => ({ id: i, text: 'x'.repeat(width) }));
    expect(count * width).toBeGreaterThan(STORED_TEXT_CEILING);
    expect(await writeStoredList('svt_x', big, () => true)).toBe(false);
    expect(await writeStoredList('svt_x', big, () => true)).toBe(false);
    expect(setItem).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it('tries again after a refusal that was not for lack of room', async () => {
    const { writeStoredList } = await load();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementationOnce(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(await writeStoredList('svt_x', rows(10), () => true)).toBe(false);
    expect(await writeStoredList('svt_x', rows(10), () => true)).toBe(true);
    expect(setItem).toHaveBeenCalledTimes(2);
  });
});
