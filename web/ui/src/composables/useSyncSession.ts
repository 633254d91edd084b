// The sync session with the chosen phone: the native side finds and scores the
// ways to the phone app; the page keeps the session, the phone library's last
// snapshot and the plan of what to send. One page-wide state.
import { computed, ref, shallowRef } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import { useMetadataCacheStore } from '../stores/metadataCache';
import type { ConnectedDevice, SyncSession, SyncSnapshot } from '../types/records';
import { errorText } from '../utils/errorText';
import { plainList } from '../utils/plainList';
import { useConversion, type ConvertedRecord } from './useConversion';
import { useDevices } from './useDevices';
import { toDataUri } from './useMetadataEnrichment';
import { useSettings } from './useSettings';

export type SyncState = 'idle' | 'searching' | 'connected' | 'manual' | 'error';

export interface SyncPlan {
  sendCount: number;
  unchangedCount: number;
  bytesToSend: number;
  metadataCount: number;
  playlistCount: number;
}

export const OUTSIDE_SHELL_TEXT = 'La sincronización directa solo está disponible en la aplicación de escritorio.';
export const NO_DEVICE_TEXT = 'No se detectó un iPhone. Puedes usar la copia manual.';
export const NO_DIRECT_CONNECTION_TEXT = 'No hay conexión directa. Exporta un paquete para copia manual.';
export const MANUAL_COPY_LABEL = 'Copia manual';
export const DEVICE_CHANGED_TEXT = 'La transferencia se detuvo: el dispositivo seleccionado cambió.';

/**
 * What a sync would do: the selected converted tracks (in list order) that the
 * phone lacks and the ones it holds. One pass over the list with set look-ups,
 * so 50,000 tracks against a phone of 25,000 stay well under a frame budget.
 */
export function computeSyncPlan(
  tracks: readonly { id: string; fileSizeBytes: number }[],
  selectedIds: readonly string[],
  phoneIds: readonly string[],
): SyncPlan {
  const plan: SyncPlan = { sendCount: 0, unchangedCount: 0, bytesToSend: 0, metadataCount: 0, playlistCount: 0 };
  if (selectedIds.length === 0) return plan;
  const selected = new Set(selectedIds);
  const onPhone = new Set(phoneIds);
  for (const track of tracks) {
    if (!selected.has(track.id)) continue;
    if (onPhone.has(track.id)) plan.unchangedCount += 1;
    else {
      plan.sendCount += 1;
      plan.bytesToSend += track.fileSizeBytes || 0;
    }
  }
  return plan;
}

// ---- page-wide state --------------------------------------------------------------

const session = shallowRef<SyncSession | null>(null);
const snapshot = shallowRef<SyncSnapshot | null>(null);
const state = ref<SyncState>('idle');
const errorMessage = ref('');
// The address of the way the last session chose; kept while the page lives.
const rememberedBridgeAddress = ref<string | null>(null);
const transportLabel = computed(() => session.value?.selectedTransport?.label ?? MANUAL_COPY_LABEL);

function blankToNull(text: string | null | undefined): string | null {
  return text && text.trim() !== '' ? text : null;
}

/** The phone address for sessions, patches and the phone library: the remembered one, then the setting. */
export function sessionPhoneIp(): string | null {
  return blankToNull(rememberedBridgeAddress.value) ?? settingPhoneIp();
}

/** The phone address for delete commands: the setting alone. */
export function settingPhoneIp(): string | null {
  return blankToNull(useSettings().phoneIp.value);
}

/** How the messages name the device: its name for a phone, else "simulador". */
export function deviceTarget(device: ConnectedDevice): string {
  return device.kind === 'device' ? device.name : 'simulador';
}

/** The sum of the records' sizes. */
export function totalBytes(tracks: readonly { fileSizeBytes: number }[]): number {
  let sum = 0;
  for (const track of tracks) sum += track.fileSizeBytes || 0;
  return sum;
}

/** The track's cover from the page's cover map as a data URI, or none. */
export async function coverDataUriOf(trackId: string): Promise<string | null> {
  return toDataUri(useMetadataCacheStore().coverArtCache[trackId]);
}

async function beginSession(force = false): Promise<SyncSession | null> {
  if (!isDesktopShell()) {
    state.value = 'error';
    errorMessage.value = OUTSIDE_SHELL_TEXT;
    return null;
  }
  const device = useDevices().selectedDevice.value;
  if (!device) {
    state.value = 'manual';
    errorMessage.value = NO_DEVICE_TEXT;
    return null;
  }
  const current = session.value;
  if (!force && current && current.deviceId === device.id && (state.value === 'connected' || state.value === 'manual')) {
    return current;
  }
  await closeSession();
  state.value = 'searching';
  errorMessage.value = '';
  try {
    const request = { deviceId: device.id, kind: device.kind, phoneIp: sessionPhoneIp() };
    const begun = await invoke('begin_sync_session', { request });
    session.value = begun;
    state.value = begun.state === 'connected' ? 'connected' : 'manual';
    const address = begun.selectedTransport?.address;
    if (address) rememberedBridgeAddress.value = address;
    if (state.value === 'connected') await refreshSnapshot();
    return begun;
  } catch (failure) {
    state.value = 'error';
    errorMessage.value = errorText(failure);
    return null;
  }
}

async function refreshSnapshot(): Promise<SyncSnapshot | null> {
  const current = session.value;
  if (!current || current.state === 'manual') return null;
  try {
    const read = await invoke('sync_session_snapshot', { sessionId: current.id });
    snapshot.value = read;
    return read;
  } catch (failure) {
    errorMessage.value = errorText(failure);
    return null;
  }
}

/**
 * Delivers a package folder through the session. A run that names its device
 * stops when the selection has moved to another one (the device left the
 * list), so that no package of the run reaches a phone the user did not choose.
 */
async function transferPackage(packageDir: string, deviceId?: string): Promise<void> {
  if (deviceId !== undefined && useDevices().selectedDeviceId.value !== deviceId) throw new Error(DEVICE_CHANGED_TEXT);
  const current = await beginSession(false);
  if (!current || current.state === 'manual') throw new Error(NO_DIRECT_CONNECTION_TEXT);
  await invoke('sync_session_transfer', { sessionId: current.id, packageDir });
}

async function closeSession(): Promise<void> {
  const closing = session.value;
  session.value = null;
  snapshot.value = null;
  state.value = 'idle';
  errorMessage.value = '';
  if (!closing || !isDesktopShell()) return;
  try {
    await invoke('close_sync_session', { sessionId: closing.id });
  } catch {
    // A session the native side no longer knows is closed all the same.
  }
}

/**
 * Builds the track's sync package, hands it to the session for the run's
 * device and removes the package folder afterwards, whether the delivery
 * worked or not.
 */
export async function sendTrackPackage(
  track: ConvertedRecord,
  device: ConnectedDevice,
  beforeDelivery?: () => void,
): Promise<void> {
  const cover = await coverDataUriOf(track.id);
  const request = {
    convertedTrack: track,
    coverArtDataUri: cover ?? undefined,
    chromaprint: useMetadataCacheStore().fingerprintCache[track.id] ?? null,
  };
  const bundle = await invoke('create_sync_package', { request });
  try {
    beforeDelivery?.();
    await transferPackage(bundle.packageDir, device.id);
  } finally {
    await invoke('cleanup_transferred_package', { packageDir: bundle.packageDir }).catch(() => {});
  }
}

const plan = computed<SyncPlan>(() => {
  const conversion = useConversion();
  return computeSyncPlan(
    plainList(conversion.convertedTracks.value),
    plainList(conversion.selectedConvertedIds.value),
    snapshot.value?.trackIds ?? [],
  );
});

export function useSyncSession() {
  return {
    session,
    snapshot,
    state,
    errorMessage,
    transportLabel,
    plan,
    rememberedBridgeAddress,
    beginSession,
    refreshSnapshot,
    transferPackage,
    closeSession,
  };
}
