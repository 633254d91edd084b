// Transfers of converted tracks to the phone. The frame reads and routes these
// members; the device change brings the transfers themselves.
import { computed, ref } from 'vue';
import { useConversion } from './useConversion';

function createTransferState() {
  const conversion = useConversion();
  const isTransferring = ref(false);
  const convertedCount = computed(() => conversion.selectedConvertedIds.value.length);
  const idle = async () => {};
  return {
    isTransferring,
    convertedCount,
    toggleConvertedSelection: (_id: string) => {},
    selectAllConverted: () => {},
    clearConvertedSelection: () => {},
    queryDeviceLibrary: idle,
    transferToDevice: idle,
    transferMetadataPatch: idle,
    cancelTransfer: idle,
    pauseTransfer: idle,
    resumeTransfer: idle,
  };
}

let state: ReturnType<typeof createTransferState> | null = null;

export function useDeviceTransfer() {
  state ??= createTransferState();
  return state;
}
