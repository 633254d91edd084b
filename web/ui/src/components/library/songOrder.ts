// The songs table's order and search. The panel holds it, so that the order and
// its sorted list outlive a visit to another section.
import { computed, onBeforeUnmount, ref, shallowRef, watch } from 'vue';
import type { LibraryTrack } from '../../types/library';
import { compareText } from '../../utils/collator';
import { afterNextFrame } from '../../utils/idle';
import { sortInTurns } from '../../utils/sortInTurns';
import { forEachInTurns, turnClock } from '../../utils/turns';

export type SortKey = 'title' | 'duration' | 'artist' | 'album' | 'genre' | 'size';

// One lower-cased text per track holding the searchable fields, so that a
// keystroke costs one substring test per track. The texts of a list are kept
// place by place for that list alone: remembering them per track object as
// well took a large library more than twice as long as making them again.
const FIELD_BREAK = '\u0000';
function searchTextOf(track: LibraryTrack): string {
  let text = track.title + FIELD_BREAK + track.artist + FIELD_BREAK + (track.album ?? '');
  for (const genre of track.genres ?? []) text += FIELD_BREAK + genre;
  return text.toLowerCase();
}

// Whether `searchTextOf(track)` holds `q`, a text without a field break, read from
// the fields themselves: one field's lower case is its part of the whole text's
// (the break is no letter, so even a final sigma is the same), and such a `q`
// never spans two fields. A pass over the fields costs less than half of making
// the texts, so a search typed before they are made does not wait for them.
function fieldsHold(track: LibraryTrack, q: string): boolean {
  if (track.title.toLowerCase().includes(q) || track.artist.toLowerCase().includes(q)) return true;
  if (track.album != null && track.album.toLowerCase().includes(q)) return true;
  for (const genre of track.genres ?? []) if (genre.toLowerCase().includes(q)) return true;
  return false;
}
// Whether a track is found by `q`, without the list's texts.
function holderOf(q: string): (track: LibraryTrack) => boolean {
  return q.includes(FIELD_BREAK) ? (track) => searchTextOf(track).includes(q) : (track) => fieldsHold(track, q);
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
  /** The track's place in its list. */
  at: number;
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

// Until the whole list is sorted, the rows at the top of the table are found in
// one pass: the first ones of a stable sort are the smallest values, equal ones
// in list order (descending: the largest, equal ones in list order too). Two
// hundred of them (ten screens) cost little more than one does, and they answer
// most searches as well: the matches among them are the first matches of the
// whole list. A thousand took nearly twice the comparisons of one at 50,000
// tracks, in the time before the first rows.
const LEADING_ROWS = 200;
// Rows a tall screen shows with its margins: a search that finds fewer among
// the leading rows looks for its own first rows among all its matches.
const SCREEN_ROWS = 80;
function leadingRows(list: readonly LibraryTrack[], key: SortKey, asc: boolean, count: number): LibraryTrack[] {
  const ascending = compareFor(key);
  const compare = asc ? ascending : (a: string | number, b: string | number) => ascending(b, a);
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
    best.splice(lo, 0, { track, at: 0, value });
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

  // The table sorts the whole list once per sort and filters the sorted list per
  // keystroke; a stable sort makes that the same as sorting the filtered list.
  // The sorted list is kept outside the reactive graph: it is made either when a
  // view needs it at once or, while the songs table is shown, a slice per frame
  // from the moment a new list or key arrives; `orderStamp` tells the views when
  // that one is ready. Until then the leading rows stand in for it.
  let ordered: Ordered | null = null;
  const orderStamp = shallowRef(0);
  function isOrdered(list: readonly LibraryTrack[], key: SortKey): boolean {
    return ordered !== null && ordered.list === list && ordered.key === key;
  }
  function keyedAt(list: readonly LibraryTrack[], at: number, key: SortKey): Keyed {
    return { track: list[at], at, value: sortValue(list[at], key) };
  }
  function keyedOf(list: readonly LibraryTrack[], key: SortKey): Keyed[] {
    return list.map((_, at) => keyedAt(list, at, key));
  }
  // The list's search texts place by place, made in turns (see prepare): a keystroke
  // reads them from one array.
  let texts: { list: readonly LibraryTrack[]; texts: string[] } | null = null;
  // Whether the track at a place of `list` is found by `q`: by its text once the list's
  // texts are made, by its fields until then.
  function finder(list: readonly LibraryTrack[], q: string): (at: number) => boolean {
    if (texts?.list !== list) {
      const holds = holderOf(q);
      return (at) => holds(list[at]);
    }
    const text = texts.texts;
    return (at) => text[at].includes(q);
  }
  function orderOf(list: readonly LibraryTrack[], key: SortKey): Ordered {
    if (!isOrdered(list, key)) {
      const keyed = keyedOf(list, key);
      const compare = compareFor(key);
      keyed.sort((a, b) => compare(a.value, b.value));
      ordered = { list, key, keyed };
    }
    return ordered as Ordered;
  }

  // A new list gets its search texts and, while the table is shown, its order, both
  // in turns from the frame after its first rows: the rows come first, and a search
  // typed before the texts are made reads the fields.
  let preparing = 0;
  async function prepare(list: readonly LibraryTrack[], key: SortKey, isShown: boolean): Promise<void> {
    const run = ++preparing;
    const current = () => run === preparing;
    await afterNextFrame();
    if (!current()) return;
    if (texts?.list !== list) {
      const made: string[] = [];
      const step = (at: number) => void made.push(searchTextOf(list[at]));
      const finished = await forEachInTurns(list.length, step, turnClock(() => current() && texts?.list !== list));
      if (!current()) return;
      if (finished && texts?.list !== list) texts = { list, texts: made };
    }
    if (!isShown || isOrdered(list, key)) return;
    await afterNextFrame();
    if (!current()) return;
    // The sort's items are made in turns as well: at 200,000 tracks they took the
    // window's engine 20 ms of the first frame after the rows.
    const items: Keyed[] = [];
    if (!(await forEachInTurns(list.length, (at) => items.push(keyedAt(list, at, key)), turnClock(current)))) return;
    const compare = compareFor(key);
    const keyed = await sortInTurns(items, (a, b) => compare(a.value, b.value), current);
    if (keyed === null || !current() || isOrdered(list, key)) return;
    ordered = { list, key, keyed };
    orderStamp.value += 1;
  }
  watch([tracks, sortKey, shown] as const, ([list, key, isShown]) => void prepare(list, key, isShown), { immediate: true });
  onBeforeUnmount(() => {
    preparing += 1;
  });

  const ascending = computed(() => {
    void orderStamp.value;
    const key = sortKey.value;
    return { keyed: orderOf(tracks(), key).keyed, equal: equalFor(key) };
  });
  // The list's places in the table's order.
  const tableOrder = computed(() => {
    const { keyed, equal } = ascending.value;
    const out = new Int32Array(keyed.length);
    if (sortAsc.value) {
      for (let i = 0; i < keyed.length; i += 1) out[i] = keyed[i].at;
      return out;
    }
    let o = 0;
    for (let last = keyed.length - 1; last >= 0; ) {
      let first = last;
      while (first > 0 && equal(keyed[first - 1].value, keyed[last].value)) first -= 1;
      for (let i = first; i <= last; i += 1) out[o++] = keyed[i].at;
      last = first - 1;
    }
    return out;
  });
  const songs = computed(() => {
    const list = tracks();
    const order = tableOrder.value;
    const q = query();
    const out: LibraryTrack[] = [];
    if (!q) {
      for (let k = 0; k < order.length; k += 1) out.push(list[order[k]]);
      return out;
    }
    const found = finder(list, q);
    for (let k = 0; k < order.length; k += 1) if (found(order[k])) out.push(list[order[k]]);
    return out;
  });
  // The matches in list order: their count needs no sort.
  const matches = computed(() => {
    const q = query();
    if (!q) return null;
    const list = tracks();
    const found = finder(list, q);
    const out: LibraryTrack[] = [];
    for (let i = 0; i < list.length; i += 1) if (found(i)) out.push(list[i]);
    return out;
  });
  const songCount = computed(() => matches.value?.length ?? tracks().length);

  // The first rows of the unsearched list while it is not sorted whole.
  const leadingOfList = computed(() => {
    void orderStamp.value;
    const list = tracks();
    return isOrdered(list, sortKey.value) ? null : leadingRows(list, sortKey.value, sortAsc.value, LEADING_ROWS);
  });
  // The first rows of the table while the list is not sorted whole, or null.
  const leading = computed(() => {
    const top = leadingOfList.value;
    const found = matches.value;
    if (top === null || found === null) return top;
    const hits = top.filter(holderOf(query()));
    if (hits.length >= SCREEN_ROWS || hits.length === found.length) return hits;
    return leadingRows(found, sortKey.value, sortAsc.value, LEADING_ROWS);
  });

  /** The rows from `start` to `end` (exclusive) of the table. */
  function rows(start: number, end: number): LibraryTrack[] {
    const top = leading.value;
    const list = top && (end <= top.length || top.length === songCount.value) ? top : songs.value;
    return list.slice(start, end);
  }

  function sortBy(key: SortKey): void {
    if (sortKey.value === key) sortAsc.value = !sortAsc.value;
    else {
      sortKey.value = key;
      sortAsc.value = true;
    }
  }

  return { sortKey, sortAsc, rows, songCount, sortBy };
}
