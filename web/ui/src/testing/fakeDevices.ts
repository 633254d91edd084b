// The native side of device sync for unit tests: a job registry, one listed
// device and a phone whose library grows as packages arrive. Every command is
// answered on the fake host; a test scripts failures and holds answers back.
import type { ConvertedRecord } from '../composables/useConversion';
import type { DeviceTrack, JobRecord, SyncSession, TransportCandidate } from '../types/records';
import { installFakeHost, type FakeHost, type Handler } from './fakeHost';

export interface FakePhone {
  /** Track ids the phone app holds. */
  ids: Set<string>;
  /** What the phone-library view lists. */
  tracks: DeviceTrack[];
  /** The way each new session chooses; a "manual" one makes a manual session. */
  transport: TransportCandidate;
  /** Package folders made and not yet cleaned up. */
  livePackages: Set<string>;
  jobs: Map<string, JobRecord>;
  settings: Record<string, string>;
  sessionsBegun: number;
  /** Answers a command instead of the fake's own handler (a failure, a held answer). */
  override(cmd: string, handler: Handler): void;
}

export const USB: TransportCandidate = { kind: 'usb', label: 'USB', address: null, score: 100, protocolVersion: 2 };
export const WIFI: TransportCandidate = { kind: 'wifi', label: 'Wi‑Fi', address: '127.0.0.7', score: 85, protocolVersion: 2 };
export const MANUAL: TransportCandidate = { kind: 'manual', label: 'Copia manual', address: null, score: 1, protocolVersion: 1 };

export function converted(id: string, title: string, fields: Partial<ConvertedRecord> = {}): ConvertedRecord {
  return {
    id,
    title,
    artist: 'Artist',
    album: null,
    durationSeconds: 3,
    codec: 'aac-lc',
    bitrateKbps: 128,
    sourcePath: `/music/${id}.flac`,
    outputPath: `/converted/${id}_aac-lc-128.m4a`,
    fileName: `${id}_aac-lc-128.m4a`,
    fileSizeBytes: 1000,
    sha256: `${id}-sha`,
    year: null,
    genre: null,
    genres: null,
    mbRecordingId: null,
    mbArtistId: null,
    mbReleaseGroupId: null,
    country: null,
    label: null,
    artistBio: null,
    chromaprint: null,
    ...fields,
  };
}

const PACKAGE_DIR = /\/pkg_(.*)\.svtpkg$/;

export function installFakeDevices(
  host: FakeHost,
  device: { id: string; name: string; kind: string } = { id: 'dev-1', name: 'iPhone de Ana', kind: 'device' },
): FakePhone {
  const overrides = new Map<string, Handler>();
  let jobSeq = 0;
  let sessionSeq = 0;
  const phone: FakePhone = {
    ids: new Set(),
    tracks: [],
    transport: USB,
    livePackages: new Set(),
    jobs: new Map(),
    settings: {},
    sessionsBegun: 0,
    override: (cmd, handler) => void overrides.set(cmd, handler),
  };
  const updateJob = (id: string, fields: Record<string, unknown>): JobRecord => {
    const record = { ...phone.jobs.get(id)!, ...fields, updatedAt: ++jobSeq } as JobRecord;
    phone.jobs.set(id, record);
    return record;
  };
  const own: Record<string, Handler> = {
    get_app_setting: ({ key }) => phone.settings[String(key)] ?? null,
    set_app_setting: ({ key, value }) => {
      phone.settings[String(key)] = String(value);
      return null;
    },
    get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    enqueue_job: ({ request }) => {
      const r = request as Record<string, unknown>;
      const id = `job_${++jobSeq}`;
      const record: JobRecord = {
        id, jobType: String(r.jobType), state: 'queued', currentCount: 0, totalCount: Number(r.totalCount ?? 0),
        bytesDone: 0, bytesTotal: Number(r.bytesTotal ?? 0), message: String(r.message ?? ''),
        cancellable: Boolean(r.cancellable), pausable: Boolean(r.pausable), updatedAt: jobSeq,
      };
      phone.jobs.set(id, record);
      return record;
    },
    update_job: ({ request }) => {
      const { id, ...fields } = request as Record<string, unknown>;
      return updateJob(String(id), fields);
    },
    cancel_job: ({ id }) => updateJob(String(id), { state: 'cancelling' }),
    pause_job: ({ id }) => updateJob(String(id), { state: 'paused' }),
    resume_job: ({ id }) => updateJob(String(id), { state: 'running' }),
    list_ios_devices: () => [{ ...device, platform: 'iOS' }],
    begin_sync_session: ({ request }) => {
      phone.sessionsBegun += 1;
      const r = request as { deviceId: string };
      const session: SyncSession = {
        id: `sync_1_${++sessionSeq}`,
        deviceId: r.deviceId,
        state: phone.transport.kind === 'manual' ? 'manual' : 'connected',
        selectedTransport: phone.transport,
        candidates: [phone.transport, MANUAL],
        createdAt: 1,
      };
      return session;
    },
    sync_session_snapshot: () => ({ trackIds: [...phone.ids], transport: phone.transport.kind, protocolVersion: 2 }),
    close_sync_session: () => null,
    create_sync_package: ({ request }) => {
      const track = (request as { convertedTrack: { id: string; fileName: string } }).convertedTrack;
      const packageDir = `/data/packages/pkg_${track.id}.svtpkg`;
      phone.livePackages.add(packageDir);
      return { packageId: `pkg_${track.id}`, packageDir, manifestPath: `${packageDir}/manifest.json`, audioPath: `${packageDir}/${track.fileName}`, manifest: {} };
    },
    sync_session_transfer: ({ packageDir }) => {
      const id = PACKAGE_DIR.exec(String(packageDir))![1];
      phone.ids.add(id);
      return `Staging/pkg_${id}.svtpkg`;
    },
    cleanup_transferred_package: ({ packageDir }) => {
      phone.livePackages.delete(String(packageDir));
      return null;
    },
    transfer_metadata_patch: ({ request }) => `/data/patches/patch_${(request as { trackId: string }).trackId}`,
    cleanup_transferred_patch: () => null,
    transfer_delete_command: () => null,
    get_device_library: () => phone.tracks,
    delete_device_track: ({ trackId }) => {
      phone.tracks = phone.tracks.filter((t) => t.id !== trackId);
      return null;
    },
    transfer_playlist_to_ios: () => null,
  };
  for (const [cmd, handler] of Object.entries(own)) {
    host.handle(cmd, (args) => (overrides.get(cmd) ?? handler)(args));
  }
  return phone;
}

/** Empty local storage and a new fake host with the device side on it. */
export function freshFakeDevices(device?: { id: string; name: string; kind: string }) {
  localStorage.clear();
  const host = installFakeHost();
  return { host, phone: installFakeDevices(host, device) };
}

/**
 * Fresh page-wide modules for one test (each module keeps one state per page),
 * with the settings read and the device listed. Every activity text is recorded.
 */
export async function loadDeviceModules() {
  const { vi } = await import('vitest');
  vi.resetModules();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const { watch } = await import('vue');
  const conversion = (await import('../composables/useConversion')).useConversion();
  const settings = (await import('../composables/useSettings')).useSettings();
  const devices = (await import('../composables/useDevices')).useDevices();
  const sync = (await import('../composables/useSyncSession')).useSyncSession();
  const transfer = (await import('../composables/useDeviceTransfer')).useDeviceTransfer();
  const deviceDelete = (await import('../composables/useDeviceDelete')).useDeviceDelete();
  const exporter = (await import('../composables/useExport')).useExport();
  const deviceLibrary = (await import('../composables/useDeviceLibrary')).useDeviceLibrary();
  const playlists = (await import('../composables/usePlaylists')).usePlaylists();
  const caches = (await import('../stores/metadataCache')).useMetadataCacheStore();
  // The settings load on first use; let their answers arrive.
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  await devices.scanDevices();
  const activity: string[] = [];
  watch(conversion.activityMessage, (text) => void activity.push(text), { flush: 'sync' });
  function convert(records: ConvertedRecord[], selected: string[] = records.map((r) => r.id)): void {
    conversion.convertedTracks.value = records;
    conversion.selectedConvertedIds.value = selected;
  }
  return { conversion, settings, devices, sync, transfer, deviceDelete, exporter, deviceLibrary, playlists, caches, activity, convert };
}
