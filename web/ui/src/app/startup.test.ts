import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { messageCatalog, setLanguage } from '../i18n';
import { useJobsStore } from '../stores/jobs';
import { useLibraryStore } from '../stores/library';
import { useTracksStore } from '../stores/tracks';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import { job, track } from '../testing/fixtures';
import { addJobRegistry } from '../testing/fakeRegistry';
import { INITIAL_PRESET } from '../composables/useConversion';
import type { ConverterPreset, FfmpegStatus, FpcalcStatus } from '../types/records';
import { runStartup, type StartupParts } from './startup';

beforeAll(() => setLanguage('es'));
beforeEach(() => {
  localStorage.clear();
  setActivePinia(createPinia());
});
afterEach(() => {
  delete window.__SORVANTA__;
  vi.restoreAllMocks();
});

const STATUS: FfmpegStatus = { available: true, version: 'ffmpeg version 5.1', encoders: ['aac'], error: null, isCustom: false, path: null };
const FPCALC: FpcalcStatus = { available: true, path: '/x/fpcalc', bundled: true };
const preset = (id: string): ConverterPreset => ({ ...INITIAL_PRESET, id });

function answers(fake: FakeHost, overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const table: Record<string, (args: Record<string, unknown>) => unknown> = {
    catalog_upsert_source_root: ({ path }) => ({ id: `root_${path}`, path, platform: 'macos', state: 'active', lastScanAt: 1 }),
    catalog_list_source_roots: () => [],
    catalog_list_tracks: () => [],
    catalog_list_playlists: () => [],
    list_jobs: () => [],
    get_ffmpeg_status: () => STATUS,
    get_converter_presets: () => [preset('mp3-320'), preset('aac-lc-128')],
    get_fpcalc_status: () => FPCALC,
    load_fingerprints: () => ({ t1: 'stored', t2: 'stored' }),
    load_cover_cache: () => ({}),
    get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    db_migrate_from_legacy: () => 0,
    list_ios_devices: () => [],
    ...overrides,
  };
  for (const [cmd, h] of Object.entries(table)) fake.handle(cmd, h);
}

function partsFor(log: string[]) {
  const tool = { status: null as FfmpegStatus | null, error: null as string | null, fpcalc: null as FpcalcStatus | null };
  const conversion = {
    presets: ref<ConverterPreset[]>([INITIAL_PRESET]),
    selectedPresetId: ref('flac'),
    activityMessage: ref(''),
    validateConvertedArtifacts: async () => void log.push('validateConvertedArtifacts'),
  };
  const caches = {
    fingerprintCache: { t1: 'memory' } as Record<string, string>,
    coverArtCache: {} as Record<string, string>,
    queueCoverArtLoading: () => void log.push('queueCoverArtLoading'),
  };
  const tracks = useTracksStore();
  const parts: StartupParts = {
    importedFolders: () => ['/Music/A', '/Music/B'],
    tracks: () => tracks.tracks,
    library: useLibraryStore(),
    jobs: useJobsStore(),
    playlists: { initialize: async () => void log.push('playlists.initialize') },
    conversion,
    settings: { loadStoredFfmpegPaths: async () => void log.push('loadStoredFfmpegPaths') },
    caches,
    devices: {
      scanDevices: async () => void log.push('scanDevices'),
      startDeviceScanInterval: () => void log.push('startDeviceScanInterval'),
    },
    t: (key, values) => messageCatalog.i18n.global.t(key, values ?? {}),
    setToolStatus: (s) => (tool.status = s),
    setToolError: (e) => (tool.error = e),
    setFpcalcStatus: (s) => (tool.fpcalc = s),
  };
  return { parts, tool, conversion, caches, tracks };
}

async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

describe('the start-up', () => {
  it('runs its steps in order, in two parallel groups, then polls devices and says it is ready', async () => {
    const fake = installFakeHost();
    answers(fake);
    const log: string[] = [];
    const { parts, tool, conversion, caches } = partsFor(log);
    await runStartup(parts);
    await settle();
    const commands = fake.log.filter((c) => !c.startsWith('listen') && c !== 'list_ios_devices');
    expect(commands).toEqual([
      'catalog_upsert_source_root',
      'catalog_upsert_source_root',
      'catalog_list_source_roots',
      'catalog_list_tracks',
      'list_jobs',
      'get_ffmpeg_status',
      'get_converter_presets',
      'get_fpcalc_status',
      'load_fingerprints',
      'load_cover_cache',
      'db_migrate_from_legacy',
    ]);
    expect(log).toEqual([
      'playlists.initialize',
      'validateConvertedArtifacts',
      'loadStoredFfmpegPaths',
      'queueCoverArtLoading',
      'scanDevices',
      'startDeviceScanInterval',
    ]);
    expect(tool).toEqual({ status: STATUS, error: null, fpcalc: FPCALC });
    expect(conversion.presets.value.map((p) => p.id)).toEqual(['mp3-320', 'aac-lc-128']);
    // The stored choice is not offered: the default preset takes its place.
    expect(conversion.selectedPresetId.value).toBe('aac-lc-128');
    // Stored fingerprints lie under those in memory.
    expect(caches.fingerprintCache).toEqual({ t1: 'memory', t2: 'stored' });
    expect(conversion.activityMessage.value).toBe('Importa canciones, convierte y envia al dispositivo.');
  });

  it('waits for the whole first group before it checks the tools', async () => {
    const fake = installFakeHost();
    const jobsListed = deferred<unknown>();
    answers(fake, { list_jobs: () => jobsListed.promise });
    const { parts, conversion } = partsFor([]);
    const running = runStartup(parts);
    await settle();
    expect(fake.log).not.toContain('get_ffmpeg_status');
    expect(conversion.activityMessage.value).toBe('');
    jobsListed.resolve([]);
    await running;
    expect(fake.log).toContain('get_ffmpeg_status');
  });

  it('ends the jobs an earlier run left waiting before the tools are checked, so none shows as pending', async () => {
    const fake = installFakeHost();
    answers(fake);
    const rows = addJobRegistry(fake);
    rows.set('left', job({ id: 'left', jobType: 'convert', state: 'queued', message: 'Pendiente tras reiniciar la aplicación' }));
    const { parts } = partsFor([]);
    await runStartup(parts);
    expect(fake.log.indexOf('update_job')).toBeLessThan(fake.log.indexOf('get_ffmpeg_status'));
    expect(rows.get('left')).toMatchObject({ state: 'cancelled', message: 'Interrumpido al cerrar la aplicación' });
    expect(useJobsStore().activeJobs).toEqual([]);
  });

  it.each([
    ['no preset of the choice nor the default', [preset('mp3-320'), preset('opus')], 'mp3-320'],
    ['an empty list', [], ''],
    ['the choice among them', [preset('flac'), preset('aac-lc-128')], 'flac'],
  ])('settles the preset choice with %s', async (_n, presets, expected) => {
    const fake = installFakeHost();
    answers(fake, { get_converter_presets: () => presets });
    const { parts, conversion } = partsFor([]);
    await runStartup(parts);
    expect(conversion.selectedPresetId.value).toBe(expected);
  });

  it('a failing load_fingerprints ends the list: tool error shown, later steps skipped, devices and the ready message still come', async () => {
    const fake = installFakeHost();
    answers(fake, {
      load_fingerprints: () => {
        throw 'Failed to read fingerprints.json: Permission denied';
      },
    });
    const log: string[] = [];
    const { parts, tool, conversion, tracks } = partsFor(log);
    tracks.addTracks([track('t1'), track('t2')]);
    await runStartup(parts);
    await settle();
    expect(tool.error).toBe('Failed to read fingerprints.json: Permission denied');
    expect(tool.status).toBeNull();
    expect(conversion.presets.value).toEqual([INITIAL_PRESET]);
    expect(log).not.toContain('loadStoredFfmpegPaths');
    expect(fake.log).not.toContain('db_migrate_from_legacy');
    expect(log.slice(-3)).toEqual(['queueCoverArtLoading', 'scanDevices', 'startDeviceScanInterval']);
    expect(conversion.activityMessage.value).toBe('2 canciones listas.');
  });

  it('a failure in the first step skips everything up to the ready message', async () => {
    const fake = installFakeHost();
    answers(fake, {
      catalog_list_source_roots: () => {
        throw new Error('Base de datos no inicializada');
      },
    });
    const log: string[] = [];
    const { parts, tool } = partsFor(log);
    await runStartup(parts);
    expect(tool.error).toBe('Base de datos no inicializada');
    expect(fake.log).not.toContain('list_jobs');
    expect(log).toEqual(['queueCoverArtLoading', 'scanDevices', 'startDeviceScanInterval']);
  });

  it('the legacy migration is not waited for, and its outcome only reaches the console', async () => {
    const fake = installFakeHost();
    const migrated = deferred<number>();
    answers(fake, { db_migrate_from_legacy: () => migrated.promise });
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const { parts, conversion } = partsFor([]);
    await runStartup(parts);
    expect(conversion.activityMessage.value).not.toBe('');
    migrated.resolve(42);
    await settle();
    expect(info).toHaveBeenCalledWith('SQLite legacy migration: 42 tracks');

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    answers(fake, {
      db_migrate_from_legacy: () => {
        throw 'no legacy file';
      },
    });
    await runStartup(partsFor([]).parts);
    await settle();
    expect(warn).toHaveBeenCalledWith('SQLite legacy migration skipped:', 'no legacy file');
  });
});
