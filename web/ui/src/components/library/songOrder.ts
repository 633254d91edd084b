// The songs table's order and search. The panel holds it, so that the order and
// its sorted list outlive a visit to another section.
import { computed, onBeforeUnmount, ref, shallowRef, watch } from 'vue';
import type { LibraryTrack } from '../../types/library';
import { compareText } from '../../utils/collator';
import { whenIdle } from '../../utils/idle';

export type SortKey = 'title' | 'duration' | 'artist' | 'album' | 'genre' | 'size';

// One lower-cased text per track holding the searchable fields, so that a
// keystroke costs one substring test per track. A track that changes is a new
// object, so its entry is made again.
const FIELD_BREAK = '\u0000';
const searchTexts = new WeakMap<LibraryTrack, string>();
function searchTextOf(track: LibraryTrack): string {
  let text = searchTexts.get(track);
  if (text === undefined) {
    text = [track.title, track.artist, track.album ?? '', ...(track.genres ?? [])].join(FIELD_BREAK).toLowerCase();
    searchTexts.set(track, text);
  }
  return text;
}

function sortValue(track: LibraryTrack, key: SortKey): string | number {
  switch (key) {
    case 'title':
      return track.title;
    case 'artist':
      return track.artist;
    case 'album':
      return track.album ?? '';
    case 'genre':
      return track.genres?.[0] ?? '';
    case 'duration':
      return track.duration ?? 0;
    case 'size':
      return track.fileSizeBytes;
  }
}
// One sort per list and key. The other direction is that order reversed with
// each run of equal values put back in list order, which is what a stable
// sort with the reversed comparison gives, at the cost of one pass.
interface Keyed {
  track: LibraryTrack;
  value: string | number;
}
interface Ordered {
  list: readonly LibraryTrack[];
  key: SortKey;
  keyed: Keyed[];
}
function compareFor(key: SortKey): (a: string | number, b: string | number) => number {
  return key === 'duration' || key === 'size'
    ? (a, b) => (a as number) - (b as number)
    : (a, b) => compareText(a as string, b as string);
}
function equalFor(key: SortKey): (a: string | number, b: string | number) => boolean {
  return key === 'duration' || key === 'size'
    ? (a, b) => a === b
    : (a, b) => compareText(a as string, b as string) === 0;
}

// Until the whole list is sorted, the rows at the top of an unsearched table in
// ascending order are found in one pass: the first ones of a stable sort are the
// smallest values, equal ones in list order.
const LEADING_ROWS = 100;
function leadingRows(list: readonly LibraryTrack[], key: SortKey, count: number): LibraryTrack[] {
  const compare = compareFor(key);
  const best: Keyed[] = [];
  for (const track of list) {
    const value = sortValue(track, key);
    if (best.length === count && compare(value, best[count - 1].value) >= 0) continue;
    let lo = 0;
    let hi = best.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compare(best[mid].value, value) <= 0) lo = mid + 1;
      else hi = mid;
    }
    best.splice(lo, 0, { track, value });
    if (best.length > count) best.pop();
  }
  return best.map((k) => k.track);
}

/**
 * The table's rows for `tracks` searched by `query` (lower-cased, trimmed),
 * sorted by the chosen column; `shown` tells whether the table is on screen.
 */
export function useSongOrder(tracks: () => readonly LibraryTrack[], query: () => string, shown: () => boolean) {
  const sortKey = ref<SortKey>('title');
  const sortAsc = ref(true);

  // The texts are made ahead in idle time whenever a new list arrives, so that
  // even the first keystroke finds them made.
  const WARM_SLICE = 2000;
  let warming = 0;
  async function warmSearchTexts(list: readonly LibraryTrack[]): Promise<void> {
    const run = ++warming;
    for (let at = 0; at < list.length; at += WARM_SLICE) {
      await whenIdle();
      if (run !== warming) return;
      const end = Math.min(list.length, at + WARM_SLICE);
      for (let i = at; i < end; i += 1) searchTextOf(list[i]);
    }
  }
  watch(tracks, (list) => void warmSearchTexts(list), { immediate: true });
  onBeforeUnmount(() => {
    warming += 1;
  });

  // The table sorts the whole list once per sort and filters the sorted list per
  // keystroke; a stable sort makes that the same as sorting the filtered list.
  // The sorted list is kept outside the reactive graph: it is made either when a
  // view needs it or, while the songs table is shown, in idle time after a new
  // list or key; `orderStamp` tells the views when the idle one is ready.
  let ordered: Ordered | null = null;
  const orderStamp = shallowRef(0);
  function isOrdered(list: readonly LibraryTrack[], key: SortKey): boolean {
    return ordered !== null && ordered.list === list && ordered.key === key;
  }
  function orderOf(list: readonly LibraryTrack[], key: SortKey): Ordered {
    if (!isOrdered(list, key)) {
      const keyed = list.map((track) => ({ track, value: sortValue(track, key) }));
      const compare = compareFor(key);
      keyed.sort((a, b) => compare(a.value, b.value));
      ordered = { list, key, keyed };
    }
    return ordered as Ordered;
  }
  const ascending = computed(() => {
    void orderStamp.value;
    const key = sortKey.value;
    return { keyed: orderOf(tracks(), key).keyed, equal: equalFor(key) };
  });
  let sorting = 0;
  watch(
    [tracks, sortKey, shown] as const,
    async ([list, key, isShown]) => {
      const run = ++sorting;
      if (!isShown || isOrdered(list, key)) return;
      await whenIdle();
      if (run !== sorting || isOrdered(list, key)) return;
      orderOf(list, key);
      orderStamp.value += 1;
    },
    { immediate: true },
  );
  onBeforeUnmount(() => {
    sorting += 1;
  });

  const leading = computed(() => {
    void orderStamp.value;
    if (query() || !sortAsc.value || isOrdered(tracks(), sortKey.value)) return null;
    return leadingRows(tracks(), sortKey.value, LEADING_ROWS);
  });

  const sortedTracks = computed(() => {
    const { keyed, equal } = ascending.value;
    if (sortAsc.value) return keyed.map((k) => k.track);
    const out: LibraryTrack[] = new Array(keyed.length);
    let o = 0;
    for (let last = keyed.length - 1; last >= 0; ) {
      let first = last;
      while (first > 0 && equal(keyed[first - 1].value, keyed[last].value)) first -= 1;
      for (let i = first; i <= last; i += 1) out[o++] = keyed[i].track;
      last = first - 1;
    }
    return out;
  });
  const songs = computed(() => {
    const q = query();
    return q ? sortedTracks.value.filter((track) => searchTextOf(track).includes(q)) : sortedTracks.value;
  });
  // Without a search every track is listed: the count needs no sort.
  const songCount = computed(() => (query() ? songs.value.length : tracks().length));

  function sortBy(key: SortKey): void {
    if (sortKey.value === key) sortAsc.value = !sortAsc.value;
    else {
      sortKey.value = key;
      sortAsc.value = true;
    }
  }

  return { sortKey, sortAsc, leading, songs, songCount, sortBy };
}
