// Deleting the selected converted tracks from the phone with a delete command.
import { ref } from 'vue';
import { invoke } from '../shell';
import { useConversion } from './useConversion';
import { useDevices } from './useDevices';
import { settingPhoneIp } from './useSyncSession';

const isDeleting = ref(false);

/**
 * Sends one delete command for the selected converted ids; the selection is
 * emptied once it has arrived. A failure is logged and passed on to the caller,
 * which shows it.
 */
async function deleteTracksFromDevice(): Promise<void> {
  const conversion = useConversion();
  const device = useDevices().selectedDevice.value;
  const trackIds = [...conversion.selectedConvertedIds.value];
  if (!device || trackIds.length === 0) return;
  isDeleting.value = true;
  try {
    await invoke('transfer_delete_command', {
      request: { trackIds },
      deviceId: device.id,
      kind: device.kind,
      phoneIp: settingPhoneIp(),
    });
    conversion.selectedConvertedIds.value = [];
  } catch (failure) {
    console.error('Error deleting tracks:', failure);
    throw failure;
  } finally {
    isDeleting.value = false;
  }
}

export function useDeviceDelete() {
  return { isDeleting, deleteTracksFromDevice };
}
