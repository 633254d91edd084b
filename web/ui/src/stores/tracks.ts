// The library list, its folder tabs and the selection. The list is shallow
// state: a library holds tens of thousands of tracks, so no track is made
// deeply reactive; every change replaces the list (or a track in it) through
// the operations below, and watchers see that replacement.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import type { FolderTab, LibraryTrack } from '../types/library';
import { groupAlbums, groupArtists } from '../utils/libraryGroups';
import { readStoredList, writeStoredList } from '../utils/storage';

export const TRACKS_KEY = 'svt_tracks';
export const FOLDER_TABS_KEY = 'svt_folder_tabs';
const LOCAL_WRITE_DELAY_MS = 300;

export const useTracksStore = defineStore('tracks', () => {
  const tracks = shallowRef<LibraryTrack[]>(readStoredList<LibraryTrack>(TRACKS_KEY));
  const folderTabs = shallowRef<FolderTab[]>(readStoredList<FolderTab>(FOLDER_TABS_KEY));
  const selectedFolderTabId = ref<string>('all');
  const selectedTrackId = ref<string | null>(tracks.value[0]?.id ?? null);
  const selectedTrackIds = shallowRef<string[]>(tracks.value[0] ? [tracks.value[0].id] : []);

  /** Grows whenever tracks are added, removed, cleared or replaced; not for edits inside a track. */
  const listGeneration = shallowRef(0);

  const selectedIdSet = computed(() => new Set(selectedTrackIds.value));
  const trackIdSet = computed(() => new Set(tracks.value.map((t) => t.id)));

  const filteredTracks = computed(() => {
    const tab = selectedFolderTabId.value;
    return tab === 'all' ? tracks.value : tracks.value.filter((t) => t.folderPath === tab);
  });
  const filteredTracksByAlbum = computed(() => groupAlbums(filteredTracks.value));
  const filteredArtists = computed(() => groupArtists(filteredTracks.value));
  // Every folder's track count in one pass per list change: a library of many
  // folders asks for each tab's count, and counting per tab would be quadratic.
  // A replaced list brings its counts from the pass that made its tabs.
  let countsOfReplaced: { list: readonly LibraryTrack[]; counts: Map<string, number> } | null = null;
  const folderCounts = computed(() => {
    const list = tracks.value;
    if (countsOfReplaced?.list === list) return countsOfReplaced.counts;
    countsOfReplaced = null;
    const counts = new Map<string, number>();
    for (const t of list) counts.set(t.folderPath, (counts.get(t.folderPath) ?? 0) + 1);
    return counts;
  });
  // A replaced list selects its first track and brings the tracks of that selection
  // from its own pass, as it brings its counts: a large library's first rows then
  // wait on no pass over the list for the selection alone.
  let selectionOfReplaced: { list: readonly LibraryTrack[]; ids: readonly string[]; tracks: LibraryTrack[] } | null = null;
  const selectedTracks = computed(() => {
    const list = tracks.value;
    const ids = selectedTrackIds.value;
    if (selectionOfReplaced?.list === list && selectionOfReplaced.ids === ids) return selectionOfReplaced.tracks;
    selectionOfReplaced = null;
    const selected = selectedIdSet.value;
    return list.filter((t) => selected.has(t.id));
  });

  function addTracks(list: readonly LibraryTrack[]): number {
    const known = new Set(trackIdSet.value);
    const added: LibraryTrack[] = [];
    for (const track of list) {
      if (known.has(track.id)) continue;
      known.add(track.id);
      added.push(track);
    }
    if (added.length === 0) return 0;
    tracks.value = tracks.value.concat(added);
    listGeneration.value += 1;
    const selected = selectedIdSet.value;
    selectedTrackIds.value = selectedTrackIds.value.concat(
      added.map((t) => t.id).filter((id) => !selected.has(id)),
    );
    return added.length;
  }

  function removeTrack(id: string): void {
    const next = tracks.value.filter((t) => t.id !== id);
    if (next.length !== tracks.value.length) {
      tracks.value = next;
      listGeneration.value += 1;
    }
    if (selectedIdSet.value.has(id)) selectedTrackIds.value = selectedTrackIds.value.filter((x) => x !== id);
  }

  function clearTracks(): void {
    tracks.value = [];
    listGeneration.value += 1;
    selectedTrackIds.value = [];
    folderTabs.value = [];
    selectedTrackId.value = null;
    selectedFolderTabId.value = 'all';
  }

  function replaceTracks(list: readonly LibraryTrack[]): void {
    const next = list.slice();
    const tabs = new Map<string, FolderTab>();
    const counts = new Map<string, number>();
    const firstId = next[0]?.id;
    const selected: LibraryTrack[] = [];
    for (const track of next) {
      if (track.id === firstId) selected.push(track);
      const path = track.folderPath;
      if (!path) {
        counts.set(path, (counts.get(path) ?? 0) + 1);
        continue;
      }
      const tab = tabs.get(path);
      if (tab) {
        tab.trackCount += 1;
        tab.name = track.folderName || path;
      } else {
        tabs.set(path, { id: path, name: track.folderName || path, path, trackCount: 1 });
      }
    }
    for (const [path, tab] of tabs) counts.set(path, tab.trackCount);
    countsOfReplaced = { list: next, counts };
    tracks.value = next;
    listGeneration.value += 1;
    folderTabs.value = [...tabs.values()];
    selectedTrackId.value = firstId ?? null;
    const ids = firstId === undefined ? [] : [firstId];
    selectionOfReplaced = { list: next, ids, tracks: selected };
    selectedTrackIds.value = ids;
    if (selectedFolderTabId.value !== 'all' && !tabs.has(selectedFolderTabId.value)) {
      selectedFolderTabId.value = 'all';
    }
  }

  /** Changes fields of one track; the track and the list are replaced, so watchers see it. */
  function updateTrack(id: string, changes: Partial<LibraryTrack>): void {
    const at = tracks.value.findIndex((t) => t.id === id);
    if (at < 0) return;
    const next = tracks.value.slice();
    next[at] = { ...next[at], ...changes, id };
    tracks.value = next;
  }

  function selectTrack(id: string | null): void {
    selectedTrackId.value = id;
  }

  function toggleTrackSelection(id: string): void {
    selectedTrackIds.value = selectedIdSet.value.has(id)
      ? selectedTrackIds.value.filter((x) => x !== id)
      : selectedTrackIds.value.concat(id);
  }

  function selectAllTracks(): void {
    selectedTrackIds.value = tracks.value.map((t) => t.id);
  }

  function clearTrackSelection(): void {
    selectedTrackIds.value = [];
  }

  function addFolderTab(tab: FolderTab): void {
    if (folderTabs.value.some((t) => t.path === tab.path)) return;
    folderTabs.value = folderTabs.value.concat({ ...tab });
  }

  function getTabActualCount(path: string): number {
    return folderCounts.value.get(path) ?? 0;
  }

  function updateFolderTabCount(path: string): void {
    const at = folderTabs.value.findIndex((t) => t.path === path);
    if (at < 0) return;
    const next = folderTabs.value.slice();
    next[at] = { ...next[at], trackCount: getTabActualCount(path) };
    folderTabs.value = next;
  }

  function setFolderTab(id: string): void {
    selectedFolderTabId.value = id;
  }

  // Local copies, each written once a burst of changes has settled.
  function debouncedCopy(key: string, read: () => readonly unknown[]) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let latest = 0;
    return () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const mine = ++latest;
        void writeStoredList(key, read(), () => mine === latest);
      }, LOCAL_WRITE_DELAY_MS);
    };
  }
  watch(tracks, debouncedCopy(TRACKS_KEY, () => tracks.value));
  watch(folderTabs, debouncedCopy(FOLDER_TABS_KEY, () => folderTabs.value));

  return {
    tracks,
    listGeneration,
    folderTabs,
    selectedFolderTabId,
    selectedTrackId,
    selectedTrackIds,
    selectedIdSet,
    trackIdSet,
    filteredTracks,
    filteredTracksByAlbum,
    filteredArtists,
    selectedTracks,
    addTracks,
    removeTrack,
    clearTracks,
    replaceTracks,
    updateTrack,
    selectTrack,
    toggleTrackSelection,
    selectAllTracks,
    clearTrackSelection,
    addFolderTab,
    updateFolderTabCount,
    setFolderTab,
    getTabActualCount,
  };
});
