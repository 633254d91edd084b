// The interface's library records and the native records it reads and writes.
// Each is declared once here; stores, views and flows import them.

/**
 * What identification learns of a track beyond its own tags: its MusicBrainz ids, its
 * release's country and label, its artist's biography. The records that carry these
 * extend it.
 */
export interface TrackIdentification {
  mbRecordingId?: string | null;
  mbArtistId?: string | null;
  mbReleaseGroupId?: string | null;
  country?: string | null;
  label?: string | null;
  artistBio?: string | null;
}

/** One track of the library list, as kept in local storage. */
export interface LibraryTrack extends TrackIdentification {
  id: string;
  title: string;
  artist: string;
  album?: string | null;
  year?: number | null;
  genres?: string[];
  genre?: string | null;
  sourcePath: string;
  fileName: string;
  extension: string;
  fileSizeBytes: number;
  sha256: string;
  folderPath: string;
  folderName: string;
  isCachedInDB?: boolean;
  duration?: number;
}

export interface FolderTab {
  id: string;
  name: string;
  path: string;
  trackCount: number;
}

export interface AlbumGroup {
  albumName: string;
  artist: string;
  year: number | null;
  coverArtUrl: string | null;
  tracks: LibraryTrack[];
}

export interface ArtistGroup {
  name: string;
  albumCount: number;
  trackCount: number;
  albums: AlbumGroup[];
  tracks: LibraryTrack[];
}

/**
 * A catalog track with one of its files, in the catalog's field order (the identification's
 * fields last).
 */
export interface CatalogTrackRecord extends TrackIdentification {
  trackUuid: string;
  contentId?: string | null;
  title: string;
  artist: string;
  album?: string | null;
  year?: number | null;
  genres: string[];
  durationSeconds?: number | null;
  fingerprint?: string | null;
  metadataState: string;
  metadataConfidence?: number | null;
  sourcePath: string;
  fileName: string;
  extension: string;
  fileSizeBytes: number;
  sourceRootPath?: string | null;
}

export interface SourceRootRecord {
  id: string;
  path: string;
  platform: string;
  state: string;
  lastScanAt: number;
}

export interface PlaylistRecord {
  id: string;
  name: string;
  trackIds: string[];
}

export interface ScannedFile {
  path: string;
  fileName: string;
  extension: string;
  fileSizeBytes: number;
}

export interface FolderSummary {
  path: string;
  folderName: string;
  trackCount: number;
}

export interface FolderScanResult {
  files: ScannedFile[];
  folders: FolderSummary[];
  totalTracks: number;
}

export interface TrackWithMetadata {
  id: string;
  path: string;
  fileName: string;
  extension: string;
  fileSizeBytes: number;
  title: string;
  artist: string;
  album?: string | null;
  duration: number;
  sha256: string;
  chromaprint?: string | null;
  fingerprintDuration?: number | null;
}

export interface ImportedTrack {
  id: string;
  title: string;
  artist: string;
  album?: string | null;
  sourcePath: string;
  fileName: string;
  extension: string;
  fileSizeBytes: number;
  sha256: string;
  /** Playing time in seconds (0 when unknown); older native answers lack it. */
  duration?: number;
}

export interface ImportProgress {
  total: number;
  current: number;
  phase: string;
}

/** One album choice of an identification result. */
export interface AlbumOption {
  releaseGroupId: string;
  title: string;
  releaseType?: string | null;
  year?: number | null;
  releaseIds: string[];
}

/** An identification result waiting for the user's choice. */
export interface LookupCandidate extends TrackIdentification {
  score: number;
  title: string;
  artist: string;
  album: string;
  coverArtUrl?: string | null;
  year?: number | null;
  genres: string[];
  albumOptions: AlbumOption[];
}

/** What the track views read of a converted file's record. */
export interface ConvertedTrackView {
  id: string;
  title?: string;
  artist?: string | null;
  codec: string;
  fileSizeBytes: number;
  [key: string]: unknown;
}

/**
 * A converted file, as `convert_audio_file` answers it (22 keys, in the native order, the
 * identification's fields between `genres` and `chromaprint`). Identification fills those;
 * a conversion leaves them null, and older stored records may lack them.
 */
export interface ConvertedTrack extends ConvertedTrackView, TrackIdentification {
  id: string;
  title: string;
  artist: string;
  album: string | null;
  durationSeconds: number;
  codec: string;
  bitrateKbps: number;
  sourcePath: string;
  outputPath: string;
  fileName: string;
  fileSizeBytes: number;
  sha256: string;
  year: number | null;
  genre: string | null;
  genres: string[] | null;
  chromaprint?: string | null;
}

/** The request of one conversion, in the native field order. */
export interface ConvertAudioRequest {
  sourcePath: string;
  title: string;
  artist: string;
  presetId: string;
  outputDirectory: string | null;
  outputStructure: string;
  album: string | null;
  year: number | null;
  genres: string[];
  coverArtDataUri: string | null;
}

/** The catalog's record of one converted file. */
export interface ConversionArtifactRecord {
  id: string;
  trackUuid: string;
  presetId: string;
  outputPath: string;
  contentHash: string;
  sizeBytes: number;
  state: string;
}
