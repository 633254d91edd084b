// The list of connected phones, read at start and then every few seconds while
// the page is visible.
import { computed, ref } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import type { ConnectedDevice } from '../types/records';

export const DEVICE_SCAN_INTERVAL_MS = 6000;

const devices = ref<ConnectedDevice[]>([]);
const selectedDeviceId = ref<string | null>(null);
const selectedDevice = computed(() => devices.value.find((d) => d.id === selectedDeviceId.value) ?? null);
let listing = false;
let timer: ReturnType<typeof setInterval> | null = null;

function settleSelection(): void {
  const list = devices.value;
  const selected = selectedDeviceId.value;
  if (selected === null || !list.some((d) => d.id === selected)) selectedDeviceId.value = list[0]?.id ?? null;
}

async function scanDevices(): Promise<void> {
  if (!isDesktopShell() || listing || document.hidden) return;
  listing = true;
  try {
    devices.value = await invoke('list_ios_devices');
    settleSelection();
  } catch {
    // A failed listing keeps the last list; the next tick asks again.
  } finally {
    listing = false;
  }
}

function startDeviceScanInterval(): void {
  if (timer !== null) return;
  timer = setInterval(() => void scanDevices(), DEVICE_SCAN_INTERVAL_MS);
}

function stopDeviceScanInterval(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

export function useDevices() {
  return { devices, selectedDeviceId, selectedDevice, scanDevices, startDeviceScanInterval, stopDeviceScanInterval };
}
