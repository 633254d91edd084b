// The playlists: one page-wide list, copied to local storage on every change
// and, once initialized, to the catalog a moment after the last change.
import { computed, ref, watch } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import type { ConvertedTrackView, PlaylistRecord } from '../types/library';
import { readStoredList, writeStored } from '../utils/storage';

export const PLAYLISTS_KEY = 'svt_playlists';
const CATALOG_WRITE_DELAY_MS = 250;
export const RENAME_PROMPT = 'Nuevo nombre para la playlist:';

/** A playlists state of its own; the page uses the one `usePlaylists` shares. */
export function createPlaylistsState() {
  const playlists = ref<PlaylistRecord[]>(readStoredList<PlaylistRecord>(PLAYLISTS_KEY));
  const selectedPlaylistId = ref<string | null>(null);
  const newPlaylistName = ref('');
  const initialized = ref(false);
  const selectedPlaylist = computed(
    () => playlists.value.find((p) => p.id === selectedPlaylistId.value) ?? null,
  );

  let timer: ReturnType<typeof setTimeout> | undefined;
  let starting: Promise<void> | null = null;
  let writing: Promise<void> | null = null;
  let dirty = false;
  let lastId = 0;

  // Only one replacement of the catalog's playlists runs at a time; a change
  // during it sends the newest list right after.
  async function writeLoop(): Promise<void> {
    do {
      dirty = false;
      try {
        await invoke('catalog_replace_playlists', { playlists: playlists.value });
      } catch (failure) {
        console.warn('No se pudieron persistir las playlists', failure);
      }
    } while (dirty);
  }

  function writeCatalog(): Promise<void> {
    if (writing) {
      dirty = true;
      return writing;
    }
    writing = writeLoop().finally(() => {
      writing = null;
    });
    return writing;
  }

  watch(
    playlists,
    (list) => {
      writeStored(PLAYLISTS_KEY, list);
      if (!initialized.value || !isDesktopShell()) return;
      clearTimeout(timer);
      timer = setTimeout(() => void writeCatalog(), CATALOG_WRITE_DELAY_MS);
    },
    { deep: true, flush: 'sync' },
  );

  async function run(): Promise<void> {
    const stored = await invoke<PlaylistRecord[]>('catalog_list_playlists');
    if (stored.length > 0) {
      playlists.value = stored;
    } else if (playlists.value.length > 0) {
      await invoke('catalog_replace_playlists', { playlists: playlists.value });
    }
    initialized.value = true;
  }

  function initialize(): Promise<void> {
    if (initialized.value || !isDesktopShell()) return Promise.resolve();
    starting ??= run().finally(() => {
      starting = null;
    });
    return starting;
  }

  // Ids are "pl_" and the creation time; two playlists made in the same
  // millisecond still get different ids.
  function newId(): string {
    lastId = Math.max(Date.now(), lastId + 1);
    return `pl_${lastId}`;
  }

  function createPlaylist(): void {
    const name = newPlaylistName.value.trim();
    if (name === '') return;
    const playlist: PlaylistRecord = { id: newId(), name, trackIds: [] };
    playlists.value.push(playlist);
    selectedPlaylistId.value = playlist.id;
    newPlaylistName.value = '';
  }

  function removePlaylist(id: string): void {
    playlists.value = playlists.value.filter((p) => p.id !== id);
    if (selectedPlaylistId.value === id) selectedPlaylistId.value = null;
  }

  function renamePlaylist(id: string): void {
    const playlist = playlists.value.find((p) => p.id === id);
    if (!playlist) return;
    const answer = window.prompt(RENAME_PROMPT, playlist.name);
    if (answer === null) return;
    const name = answer.trim();
    if (name !== '') playlist.name = name;
  }

  function removeTrackFromPlaylist(trackId: string): void {
    const playlist = selectedPlaylist.value;
    if (!playlist) return;
    playlist.trackIds = playlist.trackIds.filter((id) => id !== trackId);
  }

  // The converted tracks of the selected playlist and their transfer to the
  // phone come with the device transfer; until then there is nothing to send.
  const playlistConvertedTracks = computed(() => [] as ConvertedTrackView[]);
  const isTransferringPlaylist = ref(false);
  async function addConvertedToPlaylist(): Promise<void> {}
  async function transferPlaylist(): Promise<void> {}

  return {
    playlists,
    selectedPlaylistId,
    newPlaylistName,
    initialized,
    selectedPlaylist,
    initialize,
    createPlaylist,
    removePlaylist,
    renamePlaylist,
    removeTrackFromPlaylist,
    playlistConvertedTracks,
    isTransferringPlaylist,
    addConvertedToPlaylist,
    transferPlaylist,
  };
}

let state: ReturnType<typeof createPlaylistsState> | null = null;

export function usePlaylists() {
  state ??= createPlaylistsState();
  return state;
}

