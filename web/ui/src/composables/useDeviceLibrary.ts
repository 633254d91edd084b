// The phone app's own library: listed when the user asks, with one track
// deleted at a time. One page-wide state, kept while the page lives.
import { ref, shallowRef } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import type { DeviceTrack } from '../types/records';
import { errorText } from '../utils/errorText';
import { useDevices } from './useDevices';
import { sessionPhoneIp } from './useSyncSession';

const deviceTracks = shallowRef<DeviceTrack[]>([]);
const isLoadingDeviceTracks = ref(false);
const isDeletingTrack = ref<string | null>(null);
const deviceLibraryError = ref<string | null>(null);

function chosenDevice() {
  return isDesktopShell() ? useDevices().selectedDevice.value : null;
}

async function loadDeviceLibrary(): Promise<void> {
  const device = chosenDevice();
  if (!device) return;
  isLoadingDeviceTracks.value = true;
  deviceLibraryError.value = null;
  try {
    deviceTracks.value = await invoke('get_device_library', {
      kind: device.kind,
      phoneIp: sessionPhoneIp(),
    });
  } catch (failure) {
    deviceLibraryError.value = errorText(failure);
  } finally {
    isLoadingDeviceTracks.value = false;
  }
}

async function deleteDeviceTrack(trackId: string): Promise<void> {
  const device = chosenDevice();
  if (!device) return;
  isDeletingTrack.value = trackId;
  deviceLibraryError.value = null;
  try {
    await invoke('delete_device_track', { kind: device.kind, phoneIp: sessionPhoneIp(), trackId });
    await loadDeviceLibrary();
  } catch (failure) {
    deviceLibraryError.value = errorText(failure);
  } finally {
    isDeletingTrack.value = null;
  }
}

export function useDeviceLibrary() {
  return { deviceTracks, isLoadingDeviceTracks, isDeletingTrack, deviceLibraryError, loadDeviceLibrary, deleteDeviceTrack };
}
