// Every native command the page calls: its name, its named arguments and its answer.
// `invoke` takes only these names, so the type checker holds each call to its
// command's arguments and answer; a command without arguments may be called without
// an arguments object. A command the page calls for the first time is added here.
import type {
  AudioDbResult,
  AudioFingerprint,
  BeginSyncRequest,
  BuildInfo,
  ConnectedDevice,
  ConverterPreset,
  CreateSyncPackageRequest,
  DeviceTrack,
  EnqueueJobRequest,
  EnrichedTrack,
  ExportResult,
  FfmpegCustomPaths,
  FfmpegStatus,
  FpcalcStatus,
  JobFields,
  JobRecord,
  MetadataPatchRequest,
  SyncPackageBundle,
  SyncSession,
  SyncSnapshot,
} from '../types/records';
import type {
  CatalogTrackRecord,
  ConversionArtifactRecord,
  ConvertAudioRequest,
  ConvertedTrack,
  FolderScanResult,
  ImportedTrack,
  PlaylistRecord,
  SourceRootRecord,
  TrackWithMetadata,
} from '../types/library';

type NoArgs = Record<string, never>;
/** Text maps by track id: the fingerprint file and the cover store. */
type TextMap = Record<string, string>;
/** The device commands' choice of device: its kind (only "simulator" is told apart). */
interface DeviceChoice {
  deviceId: string;
  kind: string;
}
interface PhoneChoice {
  kind: string;
  phoneIp: string | null;
}

interface Command<A, R> {
  args: A;
  result: R;
}

export interface Commands {
  // the shell
  get_build_info: Command<NoArgs, BuildInfo>;
  get_stream_server_port: Command<NoArgs, number | null>;
  open_directory: Command<{ path: string }, null>;

  // the store
  get_app_setting: Command<{ key: string }, string | null>;
  set_app_setting: Command<{ key: string; value: string }, null>;
  db_save_enriched_track: Command<{ track: EnrichedTrack }, null>;
  db_lookup_track_by_fingerprint: Command<{ fingerprint: string }, EnrichedTrack | null>;
  db_save_cover_dedup: Command<{ coverData: string }, string>;
  db_assign_cover_to_track: Command<{ fingerprint: string; coverHash: string }, null>;
  db_batch_get_covers_by_sha256: Command<{ sha256s: string[] }, TextMap>;
  db_migrate_from_legacy: Command<NoArgs, number>;
  catalog_upsert_tracks: Command<{ tracks: CatalogTrackRecord[] }, number>;
  catalog_list_tracks: Command<NoArgs, CatalogTrackRecord[]>;
  catalog_upsert_source_root: Command<{ path: string }, SourceRootRecord>;
  catalog_list_source_roots: Command<NoArgs, SourceRootRecord[]>;
  catalog_replace_playlists: Command<{ playlists: PlaylistRecord[] }, null>;
  catalog_list_playlists: Command<NoArgs, PlaylistRecord[]>;
  catalog_upsert_artifact: Command<{ artifact: ConversionArtifactRecord }, unknown>;
  catalog_existing_paths: Command<{ paths: string[] }, string[]>;
  catalog_delete_artifacts: Command<{ paths: string[] }, number>;
  enqueue_job: Command<{ request: EnqueueJobRequest }, JobRecord>;
  update_job: Command<{ request: { id: string } & JobFields }, JobRecord>;
  list_jobs: Command<NoArgs, JobRecord[]>;
  cancel_job: Command<{ id: string }, JobRecord>;
  pause_job: Command<{ id: string }, JobRecord>;
  resume_job: Command<{ id: string }, JobRecord>;

  // media import and enrichment
  scan_audio_folder_with_summary: Command<{ folderPath: string }, FolderScanResult>;
  import_audio_files: Command<{ paths: string[] }, ImportedTrack[]>;
  import_audio_folder: Command<{ folderPath: string }, ImportedTrack[]>;
  batch_import_with_fingerprint: Command<{ paths: string[] }, TrackWithMetadata[]>;
  cancel_import: Command<NoArgs, null>;
  generate_fingerprint: Command<{ sourcePath: string }, AudioFingerprint>;
  get_fpcalc_status: Command<NoArgs, FpcalcStatus>;
  load_fingerprints: Command<NoArgs, TextMap>;
  save_fingerprints: Command<{ fingerprints: TextMap }, unknown>;
  save_cover: Command<{ trackId: string; dataUri: string }, unknown>;
  load_cover_cache: Command<NoArgs, TextMap>;
  extract_cover_art: Command<
    { request: { sourcePath: string; sha256?: string | null; maxSize?: number; quality?: number } },
    string | null
  >;
  audiodb_search_artist: Command<{ name: string }, AudioDbResult>;
  audiodb_search_albums_by_artist: Command<{ artist: string }, AudioDbResult>;
  audiodb_search_album: Command<{ album: string }, AudioDbResult>;
  audiodb_search_track: Command<{ track: string }, AudioDbResult>;
  audiodb_get_album_tracks: Command<{ albumId: string }, AudioDbResult>;
  audiodb_get_artist_by_id: Command<{ artistId: string }, AudioDbResult>;
  mb_oauth_open: Command<NoArgs, unknown>;

  // conversion and export
  get_converter_presets: Command<NoArgs, ConverterPreset[]>;
  get_ffmpeg_status: Command<NoArgs, FfmpegStatus>;
  get_ffmpeg_custom_path: Command<NoArgs, FfmpegCustomPaths>;
  set_ffmpeg_custom_path: Command<{ request: FfmpegCustomPaths }, FfmpegCustomPaths>;
  reset_ffmpeg_custom_path: Command<NoArgs, FfmpegCustomPaths>;
  convert_audio_file: Command<{ request: ConvertAudioRequest }, ConvertedTrack>;
  cancel_conversion: Command<NoArgs, null>;
  cleanup_converted_paths: Command<{ paths: string[] }, [number, number]>;
  create_manual_export: Command<
    { request: { destinationDirectory: string; tracks: ConvertedTrack[]; playlists: PlaylistRecord[] } },
    ExportResult
  >;
  export_compatible_tracks: Command<{ destinationDirectory: string; tracks: ConvertedTrack[] }, ExportResult>;

  // the phone
  list_ios_devices: Command<NoArgs, ConnectedDevice[]>;
  discover_bridge_ip: Command<NoArgs, string | null>;
  begin_sync_session: Command<{ request: BeginSyncRequest }, SyncSession>;
  sync_session_snapshot: Command<{ sessionId: string }, SyncSnapshot>;
  sync_session_transfer: Command<{ sessionId: string; packageDir: string }, string>;
  close_sync_session: Command<{ sessionId: string }, null>;
  create_sync_package: Command<{ request: CreateSyncPackageRequest }, SyncPackageBundle>;
  cleanup_transferred_package: Command<{ packageDir: string }, unknown>;
  transfer_playlist_to_ios: Command<{ name: string; id: string; trackIds: string[] } & DeviceChoice, null>;
  transfer_metadata_patch: Command<{ request: MetadataPatchRequest } & DeviceChoice & { phoneIp?: string | null }, string>;
  cleanup_transferred_patch: Command<{ patchDir: string }, unknown>;
  transfer_delete_command: Command<{ request: { trackIds: string[] } } & DeviceChoice & { phoneIp?: string | null }, unknown>;
  get_device_library: Command<PhoneChoice, DeviceTrack[]>;
  delete_device_track: Command<PhoneChoice & { trackId: string }, null>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
