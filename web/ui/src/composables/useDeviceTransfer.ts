// Sending converted tracks to the phone: the selection, the phone library's
// ids, one sync package per missing track (mirrored as a "sync" job, pausable
// and cancellable between packages) and the metadata patches. One page-wide state.
import { computed, ref, shallowRef } from 'vue';
import { JobRun } from '../app/jobControls';
import { invoke, isDesktopShell } from '../shell';
import { useJobsStore } from '../stores/jobs';
import { compareText } from '../utils/collator';
import { errorText } from '../utils/errorText';
import { plainList } from '../utils/plainList';
import { useConversion, type ConvertedRecord } from './useConversion';
import { useDevices } from './useDevices';
import {
  coverDataUriOf,
  deviceTarget,
  sendTrackPackage,
  sessionPhoneIp,
  totalBytes,
  useSyncSession,
} from './useSyncSession';

export const TRANSFER_OUTSIDE_SHELL_TEXT = 'La transferencia al iPhone solo funciona en la aplicación de escritorio.';
export const NO_AUTOMATIC_CONNECTION_TEXT = 'No se pudo conectar automáticamente. Usa “Exportar para copia manual”.';
export const LIBRARY_QUERY_FAILED_TEXT = 'No se pudo leer la biblioteca del iPhone (abre Sorvanta primero).';

function titleOf(track: ConvertedRecord): string {
  return track.title ?? '';
}

function createTransferState() {
  const conversion = useConversion();
  const devices = useDevices();
  const sync = useSyncSession();

  const isTransferring = ref(false);
  const transferPaused = ref(false);
  const isPatchTransferring = ref(false);
  const isQueryingDevice = ref(false);
  const deviceLibraryIds = shallowRef<ReadonlySet<string>>(new Set());
  const transferIndex = ref(0);
  const transferTotal = ref(0);
  // The transfer that is running; its job is a mirror that may fail without stopping it.
  let current: JobRun | null = null;

  // Records change by replacement, so the plain records are enough here.
  const convertedTracksForTransfer = computed(() =>
    [...plainList(conversion.convertedTracks.value)].sort((a, b) => compareText(titleOf(a), titleOf(b))),
  );
  const selectedConvertedTracks = computed(() => {
    const selected = new Set(plainList(conversion.selectedConvertedIds.value));
    return convertedTracksForTransfer.value.filter((t) => selected.has(t.id));
  });
  const convertedCount = computed(() => conversion.selectedConvertedIds.value.length);
  const transferProgressLabel = computed(() =>
    isTransferring.value
      ? `Enviando ${Math.min(transferIndex.value + 1, transferTotal.value)}/${transferTotal.value}`
      : 'Enviando…',
  );

  function setActivity(text: string): void {
    conversion.activityMessage.value = text;
  }

  function toggleConvertedSelection(id: string): void {
    const ids = conversion.selectedConvertedIds.value;
    conversion.selectedConvertedIds.value = ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
  }

  function selectAllConverted(): void {
    conversion.selectedConvertedIds.value = conversion.convertedTracks.value.map((t) => t.id);
  }

  function clearConvertedSelection(): void {
    conversion.selectedConvertedIds.value = [];
  }

  async function queryDeviceLibrary(): Promise<void> {
    if (!isDesktopShell() || !devices.selectedDevice.value) return;
    isQueryingDevice.value = true;
    try {
      const begun = await sync.beginSession(true);
      if (!begun || begun.state === 'manual') throw new Error('no direct connection');
      const read = await sync.refreshSnapshot();
      if (!read) throw new Error('no snapshot');
      deviceLibraryIds.value = new Set(read.trackIds);
      setActivity(`iPhone: ${read.trackIds.length} canciones en biblioteca (${sync.transportLabel.value}).`);
    } catch {
      deviceLibraryIds.value = new Set();
      setActivity(LIBRARY_QUERY_FAILED_TEXT);
    } finally {
      isQueryingDevice.value = false;
    }
  }

  async function transferToDevice(): Promise<void> {
    const selected = selectedConvertedTracks.value;
    const device = devices.selectedDevice.value;
    if (selected.length === 0 || !device) return;
    if (!isDesktopShell()) {
      setActivity(TRANSFER_OUTSIDE_SHELL_TEXT);
      return;
    }
    const run = new JobRun(useJobsStore(), transferPaused);
    current = run;
    isTransferring.value = true;
    transferIndex.value = 0;
    transferPaused.value = false;
    setActivity('Consultando biblioteca del iPhone…');
    await run.start({
      jobType: 'sync',
      totalCount: selected.length,
      bytesTotal: totalBytes(selected),
      message: conversion.activityMessage.value,
      cancellable: true,
      pausable: true,
    });
    try {
      const target = deviceTarget(device);
      const begun = await sync.beginSession(false);
      if (!begun || begun.state === 'manual') throw new Error(NO_AUTOMATIC_CONNECTION_TEXT);
      const read = await sync.refreshSnapshot();
      if (read) deviceLibraryIds.value = new Set(read.trackIds);

      const onPhone = deviceLibraryIds.value;
      const toSend = selected.filter((t) => !onPhone.has(t.id));
      const present = selected.length - toSend.length;
      const k = toSend.length;
      if (k === 0) {
        const text = present === 1 ? `1 canción ya está en ${target}.` : `${present} canciones ya están en ${target}.`;
        setActivity(text);
        await run.update({ currentCount: present, totalCount: present, bytesDone: totalBytes(selected) });
        await run.complete(text);
        return;
      }
      setActivity(present > 0 ? `${present} ya en ${target}, enviando ${k}…` : `Preparando ${k} paquetes…`);
      transferTotal.value = k;
      await run.update({ totalCount: k, bytesTotal: totalBytes(toSend) });

      let done = 0;
      let bytesDone = 0;
      for (const [i, track] of toSend.entries()) {
        await run.untilResumed();
        if (run.cancelled) {
          const text = `Transferencia cancelada (${done}/${k} enviadas a ${target}).`;
          setActivity(text);
          await run.markCancelled(text);
          return;
        }
        const title = titleOf(track);
        transferIndex.value = i;
        setActivity(`Preparando ${title} (${i + 1}/${k})…`);
        await sendTrackPackage(track, device, () =>
          setActivity(`Copiando ${title} a ${target} por ${sync.transportLabel.value}…`),
        );
        done += 1;
        bytesDone += track.fileSizeBytes || 0;
        await run.update({ currentCount: done, totalCount: k, bytesDone, currentItem: title });
      }
      const suffix = present > 0 ? ` (${present} ya existían)` : '';
      const text = `${k} canciones transferidas a ${target}${suffix}. Abre Sorvanta en el iPhone.`;
      setActivity(text);
      await run.complete(text);
    } catch (failure) {
      await run.fail(failure);
      setActivity(errorText(failure));
    } finally {
      isTransferring.value = false;
      current = null;
    }
  }

  async function transferMetadataPatch(): Promise<void> {
    const selected = selectedConvertedTracks.value;
    const device = devices.selectedDevice.value;
    if (!isDesktopShell() || selected.length === 0 || !device) return;
    const n = selected.length;
    isPatchTransferring.value = true;
    setActivity(`Preparando ${n} actualizaciones de metadata…`);
    try {
      for (const [i, track] of selected.entries()) {
        setActivity(`Actualizando metadatos de ${titleOf(track)} (${i + 1}/${n})…`);
        const cover = (await coverDataUriOf(track.id)) ?? undefined;
        const request = {
          trackId: track.id,
          title: textOrAbsent(track.title),
          artist: textOrAbsent(track.artist),
          album: textOrAbsent(track.album),
          year: valueOrAbsent(track.year),
          genres: valueOrAbsent(track.genres),
          artistName: textOrAbsent(track.artist),
          coverArtDataUri: cover,
          artistThumbDataUri: cover,
        };
        const patchDir = await invoke('transfer_metadata_patch', {
          request,
          deviceId: device.id,
          kind: device.kind,
          phoneIp: sessionPhoneIp(),
        });
        await invoke('cleanup_transferred_patch', { patchDir }).catch(() => {});
      }
      setActivity(`${n} actualizaciones de metadata enviadas a ${deviceTarget(device)}.`);
    } catch (failure) {
      setActivity(errorText(failure));
    } finally {
      isPatchTransferring.value = false;
    }
  }

  async function cancelTransfer(): Promise<void> {
    transferPaused.value = false;
    await current?.cancel();
  }

  async function pauseTransfer(): Promise<void> {
    await current?.pause();
  }

  async function resumeTransfer(): Promise<void> {
    await current?.resume();
  }

  return {
    convertedTracksForTransfer,
    selectedConvertedTracks,
    isTransferring,
    transferPaused,
    isPatchTransferring,
    isQueryingDevice,
    deviceLibraryIds,
    transferIndex,
    transferTotal,
    transferProgressLabel,
    convertedCount,
    toggleConvertedSelection,
    selectAllConverted,
    clearConvertedSelection,
    queryDeviceLibrary,
    transferToDevice,
    transferMetadataPatch,
    cancelTransfer,
    pauseTransfer,
    resumeTransfer,
  };
}

// A patch carries only what the record has; a missing value leaves the phone's own.
function textOrAbsent(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function valueOrAbsent<T>(value: T | null | undefined): T | undefined {
  return value ?? undefined;
}

let state: ReturnType<typeof createTransferState> | null = null;

export function useDeviceTransfer() {
  state ??= createTransferState();
  return state;
}
