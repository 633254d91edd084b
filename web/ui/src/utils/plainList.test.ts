import { describe, expect, it } from 'vitest';
import { computed, isReactive, ref, shallowRef } from 'vue';
import { plainList } from './plainList';

describe('plainList', () => {
  it.each([
    ['an element replaced', (list: { id: string }[]) => void (list[1] = { id: 'x' }), ['a', 'x']],
    ['an element added', (list: { id: string }[]) => void list.push({ id: 'c' }), ['a', 'b', 'c']],
    ['an element removed', (list: { id: string }[]) => void list.splice(0, 1), ['b']],
    ['replaced and added at the same length', (list: { id: string }[]) => {
      list.splice(0, 1);
      list.push({ id: 'a2' });
    }, ['b', 'a2']],
  ])('gives plain records and follows %s', (_name, change, expected) => {
    const source = ref([{ id: 'a' }, { id: 'b' }]);
    let runs = 0;
    const ids = computed(() => {
      runs += 1;
      const list = plainList(source.value);
      expect(list.some((r) => isReactive(r))).toBe(false);
      return list.map((r) => r.id);
    });
    expect(ids.value).toEqual(['a', 'b']);
    change(source.value);
    expect(ids.value).toEqual(expected);
    expect(runs).toBe(2);
  });

  it('follows a new list and takes a plain one as it is', () => {
    const source = shallowRef([1, 2]);
    const sum = computed(() => plainList(source.value).reduce((a, b) => a + b, 0));
    expect(sum.value).toBe(3);
    source.value = [5];
    expect(sum.value).toBe(5);
  });
});
