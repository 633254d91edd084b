// Records the native side answers, as the page reads them (JSON keys as sent).
import type { ConvertedTrack } from './library';

export type JobState =
  | 'queued'
  | 'running'
  | 'paused'
  | 'pausing'
  | 'cancelling'
  | 'cancelled'
  | 'done'
  | 'failed';

export interface JobRecord {
  id: string;
  jobType: string;
  state: JobState | string;
  currentCount: number;
  totalCount: number;
  bytesDone: number;
  bytesTotal: number;
  currentItem?: string | null;
  message: string;
  error?: string | null;
  cancellable: boolean;
  pausable: boolean;
  retryPolicy?: string;
  createdAt?: number;
  updatedAt: number;
  finishedAt?: number | null;
}

export interface EnqueueJobRequest {
  jobType: string;
  totalCount?: number;
  bytesTotal?: number;
  message?: string;
  cancellable?: boolean;
  pausable?: boolean;
}

/** The fields of an update besides the id; an absent field keeps the stored value. */
export interface JobFields {
  state?: string;
  currentCount?: number;
  totalCount?: number;
  bytesDone?: number;
  bytesTotal?: number;
  currentItem?: string;
  message?: string;
  error?: string;
}

export interface FfmpegStatus {
  available: boolean;
  version: string | null;
  encoders: string[];
  error: string | null;
  isCustom: boolean;
  path: string | null;
}

export interface FpcalcStatus {
  available: boolean;
  path: string | null;
  bundled: boolean;
}

export interface FfmpegCustomPaths {
  ffmpegPath: string | null;
  ffprobePath: string | null;
}

export interface BuildInfo {
  version: string;
  buildHash: string;
  timestamp: string;
  gitDirty: boolean;
}

export interface ConverterPreset {
  id: string;
  name: string;
  codec: string;
  bitrateKbps: number | null;
  ffmpegArgs: string[];
  outputExt: string;
  iosCompatible: boolean;
}

/** A fingerprint as `generate_fingerprint` answers it. */
export interface AudioFingerprint {
  fingerprint: string;
  duration: number;
}

/** A record of the native metadata cache, in its own key spelling. */
export interface EnrichedTrack {
  fingerprint: string;
  sha256?: string | null;
  track_id?: string | null;
  title?: string | null;
  artist?: string | null;
  album?: string | null;
  year?: number | null;
  mb_recording_id?: string | null;
  mb_artist_id?: string | null;
  mb_release_group_id?: string | null;
  country?: string | null;
  label?: string | null;
  artist_bio?: string | null;
  genres?: string[] | null;
  cover_art_url?: string | null;
  cover_art_data?: string | null;
  source_path?: string | null;
  file_name?: string | null;
  extension?: string | null;
  file_size_bytes?: number | null;
  folder_path?: string | null;
  folder_name?: string | null;
  enriched_at?: number | null;
}

/** The native answer of every TheAudioDB command; the data keeps the service's spellings. */
export interface AudioDbResult {
  success: boolean;
  data?: any;
  error?: string | null;
}

// ---- the phone and its sessions ------------------------------------------------

/** A phone or simulator the desktop can sync with. */
export interface ConnectedDevice {
  id: string;
  name: string;
  kind: 'device' | 'simulator' | string;
  platform: string;
}

/** One way to the phone app, as a sync session scored it. */
export interface TransportCandidate {
  kind: string;
  label: string;
  address: string | null;
  score: number;
  protocolVersion: number;
}

export interface BeginSyncRequest {
  deviceId: string;
  kind?: string;
  phoneIp?: string | null;
}

export interface SyncSession {
  id: string;
  deviceId: string;
  state: 'connected' | 'manual' | string;
  selectedTransport: TransportCandidate | null;
  candidates: TransportCandidate[];
  createdAt: number;
}

/** The phone library's track ids, read through a session. */
export interface SyncSnapshot {
  trackIds: string[];
  transport: string;
  protocolVersion: number;
}

/** A track of the phone app's own library. */
export interface DeviceTrack {
  id: string;
  title: string;
  artist: string;
}

export interface CreateSyncPackageRequest {
  convertedTrack: ConvertedTrack;
  coverArtDataUri?: string;
  chromaprint: string | null;
}

/** A metadata patch for one phone track; an absent field is left as the phone has it. */
export interface MetadataPatchRequest {
  trackId: string;
  title?: string;
  artist?: string;
  album?: string;
  year?: number;
  genres?: string[];
  artistName?: string;
  coverArtDataUri?: string;
  artistThumbDataUri?: string;
}

export interface SyncPackageBundle {
  packageId: string;
  packageDir: string;
  manifestPath: string;
  audioPath: string;
  manifest: unknown;
}

export interface ExportResult {
  outputPath: string;
  trackCount: number;
  totalBytes: number;
}
