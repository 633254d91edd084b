// The conversion queue's state that the frame shows and writes: the activity
// line, the presets and the queue. The queue's own change adds the batch, the
// converted list and their storage; the members below keep their names.
import { computed, ref, watch } from 'vue';
import { messageCatalog } from '../i18n';
import type { ConvertedTrackView } from '../types/library';
import type { ConverterPreset } from '../types/records';
import { useSettings } from './useSettings';

export const DEFAULT_PRESET_ID = 'aac-lc-128';

export const INITIAL_PRESET: ConverterPreset = {
  id: DEFAULT_PRESET_ID,
  name: 'AAC-LC calidad',
  codec: 'aac-lc',
  bitrateKbps: 128,
  ffmpegArgs: ['-vn', '-c:a', 'aac', '-b:a', '128k'],
  outputExt: 'm4a',
  iosCompatible: true,
};

/** A converted file as the frame reads it; the conversion queue keeps the whole record. */
export interface ConvertedRecord extends ConvertedTrackView {
  outputPath: string;
}

const SELECTED_PRESET_KEY = 'svt_selected_preset';

/**
 * The preset to keep after a new list arrives: the selected one while the list has
 * it, else the default one when present, else the first, else none.
 */
export function settlePresetId(presets: readonly ConverterPreset[], selected: string): string {
  if (presets.some((p) => p.id === selected)) return selected;
  if (presets.some((p) => p.id === DEFAULT_PRESET_ID)) return DEFAULT_PRESET_ID;
  return presets[0]?.id ?? '';
}

function createConversionState() {
  useSettings();
  const activityMessage = ref('');
  const presets = ref<ConverterPreset[]>([INITIAL_PRESET]);
  const selectedPresetId = ref(localStorage.getItem(SELECTED_PRESET_KEY) ?? DEFAULT_PRESET_ID);
  watch(selectedPresetId, (id) => localStorage.setItem(SELECTED_PRESET_KEY, id));
  const conversionQueueIds = ref<string[]>([]);
  const convertedTracks = ref<ConvertedRecord[]>([]);
  const selectedConvertedIds = ref<string[]>([]);
  const isConverting = ref(false);
  const conversionPaused = ref(false);
  const conversionIndex = ref(0);
  const convertedByTrackId = computed(() => new Map(convertedTracks.value.map((c) => [c.id, c])));

  async function validateConvertedArtifacts(): Promise<void> {}
  async function noBatch(): Promise<void> {}

  return {
    activityMessage,
    presets,
    selectedPresetId,
    conversionQueueIds,
    convertedTracks,
    selectedConvertedIds,
    isConverting,
    conversionPaused,
    conversionIndex,
    convertedByTrackId,
    validateConvertedArtifacts,
    addSelectionToQueue: noBatch,
    removeFromQueue: (id: string) => {
      conversionQueueIds.value = conversionQueueIds.value.filter((q) => q !== id);
    },
    clearConverted: noBatch,
    removeSelectedConverted: noBatch,
    convertQueue: noBatch,
    cancelConversion: noBatch,
    pauseConversion: noBatch,
    resumeConversion: noBatch,
  };
}

let state: ReturnType<typeof createConversionState> | null = null;

export function useConversion() {
  if (!state) {
    state = createConversionState();
    if (state.activityMessage.value === '') {
      state.activityMessage.value = messageCatalog.i18n.global.t('conversion.importPrompt');
    }
  }
  return state;
}
