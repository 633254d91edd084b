// One pass over a large reactive list without a proxy per element: wrapping
// 50,000 records and tracking each field read costs about a second.
import { isReactive, toRaw } from 'vue';

/**
 * The list's plain elements. The calling effect still follows the list itself
 * (an element set, added or removed: a search on a reactive array tracks its
 * whole iteration and runs on the plain array), but not fields changed inside
 * an element, so callers read only fields that change by replacing the element.
 */
export function plainList<T>(list: readonly T[]): readonly T[] {
  if (isReactive(list)) list.indexOf(undefined as T);
  return toRaw(list);
}
