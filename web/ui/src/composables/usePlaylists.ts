// The playlists: one page-wide list, copied to local storage on every change
// and, once initialized, to the catalog a moment after the last change.
import { computed, ref, watch } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import { JobRun } from '../app/jobControls';
import { useJobsStore } from '../stores/jobs';
import type { PlaylistRecord } from '../types/library';
import { coalescedWrite } from '../utils/coalescedWrite';
import { errorText } from '../utils/errorText';
import { readStoredList, writeStored } from '../utils/storage';
import { useConversion, type ConvertedRecord } from './useConversion';
import { useDevices } from './useDevices';
import { deviceTarget, sendTrackPackage, totalBytes } from './useSyncSession';

export const PLAYLISTS_KEY = 'svt_playlists';
const CATALOG_WRITE_DELAY_MS = 250;
export const RENAME_PROMPT = 'Nuevo nombre para la playlist:';
export const PLAYLIST_OUTSIDE_SHELL_TEXT =
  'La transferencia de playlists solo está disponible en la aplicación de escritorio.';

/** A playlists state of its own; the page uses the one `usePlaylists` shares. */
export function createPlaylistsState() {
  const playlists = ref<PlaylistRecord[]>(readStoredList<PlaylistRecord>(PLAYLISTS_KEY));
  const selectedPlaylistId = ref<string | null>(null);
  const newPlaylistName = ref('');
  const initialized = ref(false);
  const selectedPlaylist = computed(
    () => playlists.value.find((p) => p.id === selectedPlaylistId.value) ?? null,
  );

  let starting: Promise<void> | null = null;
  let lastId = 0;

  // Only one replacement of the catalog's playlists runs at a time; a change
  // during it sends the newest list right after.
  const catalogWrite = coalescedWrite(async () => {
    try {
      await invoke('catalog_replace_playlists', { playlists: playlists.value });
    } catch (failure) {
      console.warn('No se pudieron persistir las playlists', failure);
    }
  }, CATALOG_WRITE_DELAY_MS);

  watch(
    playlists,
    (list) => {
      writeStored(PLAYLISTS_KEY, list);
      if (!initialized.value || !isDesktopShell()) return;
      catalogWrite.later();
    },
    { deep: true, flush: 'sync' },
  );

  async function run(): Promise<void> {
    const stored = await invoke('catalog_list_playlists');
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

  // ---- converted tracks and the phone ------------------------------------------

  /** The selected playlist's tracks that have a converted record, in playlist order. */
  const playlistConvertedTracks = computed<ConvertedRecord[]>(() => {
    const playlist = selectedPlaylist.value;
    if (!playlist) return [];
    const converted = useConversion().convertedByTrackId.value;
    const found: ConvertedRecord[] = [];
    for (const id of playlist.trackIds) {
      const record = converted.get(id);
      if (record) found.push(record);
    }
    return found;
  });
  const isTransferringPlaylist = ref(false);

  function addConvertedToPlaylist(): void {
    const playlist = selectedPlaylist.value;
    if (!playlist) return;
    const held = new Set(playlist.trackIds);
    const added: string[] = [];
    for (const id of useConversion().selectedConvertedIds.value) {
      if (held.has(id)) continue;
      held.add(id);
      added.push(id);
    }
    if (added.length > 0) playlist.trackIds = [...playlist.trackIds, ...added];
  }

  async function transferPlaylist(): Promise<void> {
    const playlist = selectedPlaylist.value;
    const devices = useDevices();
    const device = devices.selectedDevice.value;
    if (!playlist || devices.selectedDeviceId.value === null || !device) return;
    const conversion = useConversion();
    const setActivity = (text: string) => {
      conversion.activityMessage.value = text;
    };
    if (!isDesktopShell()) {
      setActivity(PLAYLIST_OUTSIDE_SHELL_TEXT);
      return;
    }
    const tracks = playlistConvertedTracks.value;
    const n = tracks.length;
    isTransferringPlaylist.value = true;
    setActivity(`Preparando playlist "${playlist.name}"…`);
    const run = new JobRun(useJobsStore());
    await run.start({
      jobType: 'sync',
      totalCount: n + 1,
      bytesTotal: totalBytes(tracks),
      message: conversion.activityMessage.value,
      cancellable: false,
    });
    try {
      const target = deviceTarget(device);
      let bytesDone = 0;
      for (const [index, track] of tracks.entries()) {
        const i = index + 1;
        const title = track.title ?? '';
        setActivity(`Enviando ${title} (${i}/${n})…`);
        await sendTrackPackage(track, device);
        bytesDone += track.fileSizeBytes || 0;
        await run.update({ currentCount: i, bytesDone, currentItem: title });
      }
      setActivity('Enviando metadata de playlist…');
      await invoke('transfer_playlist_to_ios', {
        name: playlist.name,
        id: playlist.id,
        trackIds: [...playlist.trackIds],
        deviceId: device.id,
        kind: device.kind,
      });
      const text = `Playlist "${playlist.name}" transferida a ${target} con ${n} canciones.`;
      setActivity(text);
      await run.complete(text);
    } catch (failure) {
      await run.fail(failure);
      setActivity(errorText(failure));
    } finally {
      isTransferringPlaylist.value = false;
    }
  }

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

