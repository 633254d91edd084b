import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { track } from '../testing/fixtures';
import { useTracksStore } from './tracks';

beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(() => vi.useRealTimers());

describe('the tracks store', () => {
  it('adds only new first occurrences, answers their count and selects them besides the earlier selection', () => {
    localStorage.setItem('svt_tracks', JSON.stringify([track('a'), track('b')]));
    const store = useTracksStore();
    expect(store.selectedTrackIds).toEqual(['a']);
    expect(store.selectedTrackId).toBe('a');
    const added = store.addTracks([track('c'), track('b'), track('c'), track('d')]);
    expect(added).toBe(2);
    expect(store.tracks.map((t) => t.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(store.selectedTrackIds).toEqual(['a', 'c', 'd']);
  });

  it.each([
    ['missing', null],
    ['invalid JSON', '{not json'],
    ['not a list', '{"a":1}'],
  ])('reads a %s stored list as empty', (_, stored) => {
    if (stored !== null) {
      localStorage.setItem('svt_tracks', stored);
      localStorage.setItem('svt_folder_tabs', stored);
    }
    const store = useTracksStore();
    expect(store.tracks).toEqual([]);
    expect(store.folderTabs).toEqual([]);
    expect(store.selectedTrackId).toBeNull();
    expect(store.selectedTrackIds).toEqual([]);
  });

  it('rebuilds the tabs on replace, and a tab that is gone falls back to "all"', () => {
    const store = useTracksStore();
    store.addTracks([track('x', { folderPath: '/old' })]);
    store.setFolderTab('/old');
    store.replaceTracks([
      track('a', { folderPath: '/m/rock', folderName: 'first' }),
      track('b', { folderPath: '/m/jazz' }),
      track('c', { folderPath: '/m/rock', folderName: '' }),
      track('d', { folderPath: '' }),
    ]);
    expect(store.folderTabs).toEqual([
      { id: '/m/rock', name: '/m/rock', path: '/m/rock', trackCount: 2 },
      { id: '/m/jazz', name: 'jazz', path: '/m/jazz', trackCount: 1 },
    ]);
    expect(store.selectedFolderTabId).toBe('all');
    expect(store.selectedTrackId).toBe('a');
    expect(store.selectedTrackIds).toEqual(['a']);
    store.setFolderTab('/m/rock');
    store.replaceTracks([track('e', { folderPath: '/m/rock' })]);
    expect(store.selectedFolderTabId).toBe('/m/rock');
    store.replaceTracks([]);
    expect(store.selectedTrackId).toBeNull();
    expect(store.selectedTrackIds).toEqual([]);
    expect(store.selectedFolderTabId).toBe('all');
  });

  it('counts each folder of a replaced list, and counts again after every later change', () => {
    const store = useTracksStore();
    const counts = () => ['/a', '/b', '', '/c'].map((path) => store.getTabActualCount(path));
    store.replaceTracks([
      track('a', { folderPath: '/a' }),
      track('b', { folderPath: '/b' }),
      track('c', { folderPath: '' }),
      track('d', { folderPath: '/a' }),
    ]);
    expect(counts()).toEqual([2, 1, 1, 0]);
    expect(store.folderTabs.map((t) => [t.path, t.trackCount])).toEqual([['/a', 2], ['/b', 1]]);
    store.removeTrack('a');
    expect(counts()).toEqual([1, 1, 1, 0]);
    store.addTracks([track('e', { folderPath: '/c' }), track('f', { folderPath: '' })]);
    expect(counts()).toEqual([1, 1, 2, 1]);
    store.replaceTracks([track('g', { folderPath: '/b' })]);
    expect(counts()).toEqual([0, 1, 0, 0]);
  });

  it('filters by tab, counts tabs, and keeps tabs on removal but not on clearing', () => {
    const store = useTracksStore();
    store.addTracks([track('a', { folderPath: '/r' }), track('b', { folderPath: '/j' }), track('c', { folderPath: '/r' })]);
    store.addFolderTab({ id: '/r', name: 'r', path: '/r', trackCount: 0 });
    store.addFolderTab({ id: 'other', name: 'again', path: '/r', trackCount: 9 });
    store.updateFolderTabCount('/r');
    expect(store.folderTabs).toEqual([{ id: '/r', name: 'r', path: '/r', trackCount: 2 }]);
    store.setFolderTab('/r');
    expect(store.filteredTracks.map((t) => t.id)).toEqual(['a', 'c']);
    store.removeTrack('a');
    expect(store.selectedTrackIds).toEqual(['b', 'c']);
    expect(store.getTabActualCount('/r')).toBe(1);
    expect(store.folderTabs[0].trackCount).toBe(2);
    store.selectAllTracks();
    expect(store.selectedTrackIds).toEqual(['b', 'c']);
    store.toggleTrackSelection('b');
    expect(store.selectedTracks.map((t) => t.id)).toEqual(['c']);
    store.clearTracks();
    expect([store.tracks, store.folderTabs, store.selectedTrackIds]).toEqual([[], [], []]);
    expect(store.selectedFolderTabId).toBe('all');
    expect(store.selectedTrackId).toBeNull();
  });

  it('groups albums by name and artist, newest first, then without year by name, equal ones in list order', () => {
    const store = useTracksStore();
    store.addTracks([
      track('1', { album: 'Same', artist: 'One' }),
      track('2', { album: 'Same', artist: 'Two', year: 1990 }),
      track('3', { album: '', artist: '' }),
      track('4', { album: 'Beta', artist: 'One' }),
      track('5', { album: 'Same', artist: 'One', year: 2001 }),
      track('6', { album: 'New', artist: 'X', year: 2020 }),
      track('7', { album: 'alpha', artist: 'Y' }),
      track('8', { album: 'Same', artist: 'One', year: 1999 }),
      track('9', { album: 'Old', artist: 'Z', year: 1990 }),
    ]);
    expect(
      store.filteredTracksByAlbum.map((g) => [g.albumName, g.artist, g.year, g.tracks.map((t) => t.id).join('')]),
    ).toEqual([
      ['New', 'X', 2020, '6'],
      ['Same', 'One', 2001, '158'],
      ['Same', 'Two', 1990, '2'],
      ['Old', 'Z', 1990, '9'],
      ['alpha', 'Y', null, '7'],
      ['Beta', 'One', null, '4'],
      ['Unknown Album', 'Unknown Artist', null, '3'],
    ]);
  });

  it('groups artists with distinct album counts, by name in collation order', () => {
    const store = useTracksStore();
    store.addTracks([
      track('1', { artist: 'zoe', album: 'A' }),
      track('2', { artist: 'Álvaro', album: 'A' }),
      track('3', { artist: 'zoe', album: 'B' }),
      track('4', { artist: 'zoe', album: '' }),
      track('5', { artist: 'zoe', album: null }),
      track('6', { artist: '' }),
      track('7', { artist: 'bea' }),
    ]);
    expect(store.filteredArtists.map((g) => [g.name, g.albumCount, g.trackCount])).toEqual([
      ['Álvaro', 1, 1],
      ['bea', 1, 1],
      ['Unknown Artist', 1, 1],
      ['zoe', 3, 4],
    ]);
  });

  it('writes its local copies once a burst of changes has settled', async () => {
    vi.useFakeTimers();
    const store = useTracksStore();
    const setItem = vi.spyOn(localStorage, 'setItem');
    store.addTracks([track('a')]);
    await nextTick();
    store.updateTrack('a', { title: 'Edited' });
    await nextTick();
    vi.advanceTimersByTime(299);
    expect(setItem).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem('svt_tracks')!)[0].title).toBe('Edited');
    store.addFolderTab({ id: '/m/a', name: 'a', path: '/m/a', trackCount: 1 });
    await nextTick();
    vi.advanceTimersByTime(300);
    expect(JSON.parse(localStorage.getItem('svt_folder_tabs')!)).toHaveLength(1);
  });

  it('logs a full local storage once and keeps working', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    const store = useTracksStore();
    for (const id of ['a', 'b', 'c']) {
      store.addTracks([track(id)]);
      await nextTick();
      vi.advanceTimersByTime(300);
    }
    expect(store.tracks).toHaveLength(3);
    expect(warn.mock.calls.filter((c) => String(c[0]).includes('svt_tracks'))).toHaveLength(1);
  });
});
