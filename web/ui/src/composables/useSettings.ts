// The five application settings and the custom tool paths. One page-wide
// instance: the first use loads the settings, and every later change is written
// back to the native settings store (local storage outside the program).

import { ref, watch, type Ref } from 'vue';
import { invoke, isDesktopShell, openFileDialog, openFolderDialog } from '../shell';
import { setLanguage as switchCatalog, DEFAULT_LANGUAGE } from '../i18n';
import type { FfmpegCustomPaths, FfmpegStatus } from '../types/records';
import { errorText } from '../utils/errorText';

export type OutputStructure = 'artist-album' | 'flat';
export type ToolName = 'ffmpeg' | 'ffprobe';
export type StatusReceiver = (status: FfmpegStatus | null, error: string | null) => void;

const STORAGE_PREFIX = 'svt_';

export async function getAppSetting(key: string, fallback: string): Promise<string> {
  if (isDesktopShell()) {
    try {
      const value = await invoke('get_app_setting', { key });
      return value ?? fallback;
    } catch {
      return fallback;
    }
  }
  return localStorage.getItem(STORAGE_PREFIX + key) ?? fallback;
}

export async function setAppSetting(key: string, value: string): Promise<void> {
  if (isDesktopShell()) {
    try {
      await invoke('set_app_setting', { key, value });
    } catch (failure) {
      console.error(`Failed to persist setting '${key}':`, failure);
    }
    return;
  }
  localStorage.setItem(STORAGE_PREFIX + key, value);
}

/** An empty stored language reads as Spanish; any other code is passed on as it is. */
export function readLanguage(stored: string): string {
  return stored === '' ? DEFAULT_LANGUAGE : stored;
}

export function readOutputStructure(stored: string): OutputStructure {
  return stored === 'flat' ? 'flat' : 'artist-album';
}

/** A number clamped to 1..8; a value that is not a number, or 0, reads as 4. */
export function readConcurrency(stored: string): number {
  const text = stored.trim();
  const value = text === '' ? NaN : Number(text);
  if (!Number.isFinite(value) || value === 0) return 4;
  return Math.min(8, Math.max(1, Math.trunc(value)));
}

const language = ref(DEFAULT_LANGUAGE);
const phoneIp = ref('');
const outputDirectory = ref('');
const outputStructure = ref<OutputStructure>('artist-album');
const conversionConcurrency = ref(4);
const ffmpegCustomPaths = ref<FfmpegCustomPaths>({ ffmpegPath: null, ffprobePath: null });
const settingsLoaded = ref(false);

let watching = false;
function watchAndPersist(): void {
  if (watching) return;
  watching = true;
  watch(language, (code) => {
    void switchCatalog(code);
    void setAppSetting('language', code);
  });
  watch(phoneIp, (value) => void setAppSetting('phone_ip', value));
  watch(outputDirectory, (value) => void setAppSetting('output_directory', value));
  watch(outputStructure, (value) => void setAppSetting('output_structure', value));
  watch(conversionConcurrency, (value) => void setAppSetting('conversion_concurrency', String(value)));
}

function pathOrNull(path: string | null | undefined): string | null {
  return path ? path : null;
}

function takePaths(answer: FfmpegCustomPaths): void {
  ffmpegCustomPaths.value = {
    ffmpegPath: pathOrNull(answer?.ffmpegPath),
    ffprobePath: pathOrNull(answer?.ffprobePath),
  };
}

async function loadStoredFfmpegPaths(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    takePaths(await invoke('get_ffmpeg_custom_path'));
  } catch (failure) {
    console.error('Failed to load custom FFmpeg paths:', failure);
  }
}

async function loadAllSettings(): Promise<void> {
  if (settingsLoaded.value) return;
  settingsLoaded.value = true;
  watchAndPersist();
  const [lang, ip, folder, structure, concurrency] = await Promise.all([
    getAppSetting('language', 'es'),
    getAppSetting('phone_ip', ''),
    getAppSetting('output_directory', ''),
    getAppSetting('output_structure', 'artist-album'),
    getAppSetting('conversion_concurrency', '4'),
  ]);
  language.value = readLanguage(lang);
  phoneIp.value = ip;
  outputDirectory.value = folder;
  outputStructure.value = readOutputStructure(structure);
  conversionConcurrency.value = readConcurrency(concurrency);
  // A changed language switches the catalog through its watcher.
  await loadStoredFfmpegPaths();
}

function setLanguage(code?: string | null): void {
  language.value = code ?? DEFAULT_LANGUAGE;
}

async function pickOutputDirectory(): Promise<void> {
  if (!isDesktopShell()) return;
  const folder = await openFolderDialog();
  if (folder !== null) outputDirectory.value = folder;
}

async function openOutputDirectory(): Promise<void> {
  if (!isDesktopShell() || outputDirectory.value === '') return;
  await invoke('open_directory', { path: outputDirectory.value });
}

export interface Settings {
  language: Ref<string>;
  phoneIp: Ref<string>;
  outputDirectory: Ref<string>;
  outputStructure: Ref<OutputStructure>;
  conversionConcurrency: Ref<number>;
  ffmpegCustomPaths: Ref<FfmpegCustomPaths>;
  settingsLoaded: Ref<boolean>;
  setLanguage: (code?: string | null) => void;
  loadAllSettings: () => Promise<void>;
  loadStoredFfmpegPaths: () => Promise<void>;
  resetFfmpegPaths: () => Promise<void>;
  pickFfmpegBinary: (which: ToolName) => Promise<void>;
  refreshFfmpegStatus: () => Promise<void>;
  pickOutputDirectory: () => Promise<void>;
  openOutputDirectory: () => Promise<void>;
}

export function useSettings(receiver?: StatusReceiver): Settings {
  if (!settingsLoaded.value) void loadAllSettings();

  async function refreshFfmpegStatus(): Promise<void> {
    if (!isDesktopShell() || !receiver) return;
    try {
      receiver(await invoke('get_ffmpeg_status'), null);
    } catch (failure) {
      receiver(null, errorText(failure));
    }
  }

  async function pickFfmpegBinary(which: ToolName): Promise<void> {
    if (!isDesktopShell()) return;
    try {
      const path = await openFileDialog();
      if (path === null) return;
      const request = { ...ffmpegCustomPaths.value };
      if (which === 'ffmpeg') request.ffmpegPath = path;
      else request.ffprobePath = path;
      takePaths(await invoke('set_ffmpeg_custom_path', { request }));
      await refreshFfmpegStatus();
    } catch (failure) {
      console.error(`Failed to pick ${which}:`, failure);
    }
  }

  async function resetFfmpegPaths(): Promise<void> {
    if (!isDesktopShell()) {
      ffmpegCustomPaths.value = { ffmpegPath: null, ffprobePath: null };
      return;
    }
    try {
      takePaths(await invoke('reset_ffmpeg_custom_path'));
      await refreshFfmpegStatus();
    } catch (failure) {
      console.error('Failed to reset custom FFmpeg paths:', failure);
    }
  }

  return {
    language,
    phoneIp,
    outputDirectory,
    outputStructure,
    conversionConcurrency,
    ffmpegCustomPaths,
    settingsLoaded,
    setLanguage,
    loadAllSettings,
    loadStoredFfmpegPaths,
    resetFfmpegPaths,
    pickFfmpegBinary,
    refreshFfmpegStatus,
    pickOutputDirectory,
    openOutputDirectory,
  };
}
