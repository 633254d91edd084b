// Identification of library tracks: a fingerprint from the native side, the
// native cache, then AcoustID, the MusicBrainz web service and the Cover Art
// Archive. Confident results are applied at once, the rest wait for the user's
// choice. One page-wide state.
import { computed, ref } from 'vue';
import { JobRun } from '../app/jobControls';
import { deleteCredential, getCredential, invoke, isDesktopShell, listen, setCredential } from '../shell';
import { useTracksStore } from '../stores/tracks';
import { useJobsStore } from '../stores/jobs';
import { holdsIdentification, useMetadataCacheStore, toCandidate } from '../stores/metadataCache';
import type { EnrichedTrack } from '../types/records';
import type { AlbumOption, LibraryTrack, LookupCandidate } from '../types/library';
import { errorText } from '../utils/errorText';
import { serviceAddress, withoutAddresses, type ServiceAddressKey } from '../utils/serviceAddresses';
import { serviceFetch } from '../utils/serviceRequest';

export const ACOUSTID_KEY_ENTRY = 'svt_acoustid_key';
export const MB_TOKEN_ENTRY = 'svt_mb_token';
export const MB_TOKEN_EVENT = 'mb-token';
export const APPLY_AT_ONCE_SCORE = 0.92;
export const MAX_ALBUM_OPTIONS = 12;
const MB_USER_AGENT = 'Sorvanta/1.0 (dravik)';
const MB_INC = 'artists+releases+release-groups+tags+genres';
export const MISSING_KEY_TEXT = 'Configura tu API key de AcoustID en el panel lateral.';

type Json = Record<string, any>;

/** The intermediate result of one MusicBrainz (or AcoustID) recording. */
export interface RecordingInfo {
  title: string;
  artist: string;
  mbArtistId: string | null;
  album: string;
  releaseGroupId: string | null;
  releaseIds: string[];
  mbRecordingId: string | null;
  year: number | null;
  genres: string[];
  country: string | null;
  label: string | null;
  albumOptions: AlbumOption[];
}

// ---- pure rules ------------------------------------------------------------------

/** A confident result with no real album choice is applied without asking. */
export function appliesAtOnce(bestScore: number, candidate: Pick<LookupCandidate, 'albumOptions'>): boolean {
  return bestScore >= APPLY_AT_ONCE_SCORE && candidate.albumOptions.length <= 1;
}

function yearOf(text: unknown): number | null {
  if (typeof text !== 'string' || !/^\d{4}/.test(text)) return null;
  const year = Number(text.slice(0, 4));
  return year > 1900 ? year : null;
}

function distinct(names: unknown[], limit: number): string[] {
  const out: string[] = [];
  for (const name of names) {
    if (typeof name !== 'string' || out.includes(name)) continue;
    out.push(name);
    if (out.length === limit) break;
  }
  return out;
}

/** Genre names, then the names of tags counted at least once. */
export function genreNames(entity: Json, limit: number): string[] {
  const genres = Array.isArray(entity.genres) ? entity.genres.map((g: Json) => g?.name) : [];
  const tags = Array.isArray(entity.tags) ? entity.tags.filter((t: Json) => (t?.count ?? 0) > 0).map((t: Json) => t.name) : [];
  return distinct([...genres, ...tags], limit);
}

export function mapRecording(recording: Json): RecordingInfo {
  const releases: Json[] = Array.isArray(recording.releases) ? recording.releases : [];
  const options: AlbumOption[] = [];
  const seen = new Set<string>();
  for (const release of releases) {
    const group = release?.['release-group'];
    const id = group?.id;
    if (typeof id !== 'string' || seen.has(id)) continue;
    seen.add(id);
    if (options.length < MAX_ALBUM_OPTIONS) {
      options.push({
        releaseGroupId: id,
        title: group.title || release.title || '',
        releaseType: group['primary-type'] ?? null,
        year: yearOf(release.date ? release.date : group['first-release-date']),
        releaseIds: releases.filter((r) => r?.['release-group']?.id === id).map((r) => r.id),
      });
    }
  }
  const credit = Array.isArray(recording['artist-credit']) ? recording['artist-credit'][0] : undefined;
  const artists: Json[] = Array.isArray(recording.artists) ? recording.artists : [];
  const first = releases[0];
  const acoustidGroups: Json[] = Array.isArray(recording.releasegroups) ? recording.releasegroups : [];
  const yearRelease = releases.find((r) => yearOf(r?.date || r?.['release-group']?.['first-release-date']) != null);
  return {
    title: recording.title ?? '',
    artist: credit?.artist?.name || credit?.name || artists[0]?.name || '',
    mbArtistId: credit?.artist?.id ?? null,
    album:
      options[0]?.title ||
      first?.['release-group']?.title ||
      first?.title ||
      acoustidGroups[0]?.title ||
      '',
    releaseGroupId: options[0]?.releaseGroupId ?? null,
    releaseIds: options[0]?.releaseIds ?? releases.map((r) => r.id),
    mbRecordingId: recording.id ?? null,
    year: yearRelease ? yearOf(yearRelease.date || yearRelease['release-group']?.['first-release-date']) : null,
    genres: genreNames(recording, 8),
    country: first?.country ?? null,
    label: first?.['label-info']?.[0]?.label?.name ?? null,
    albumOptions: options,
  };
}

/** The archive's best picture of a release or release group, as one address. */
export function pickCoverImage(reply: Json | null): string | null {
  const images: Json[] = Array.isArray(reply?.images) ? reply!.images : [];
  const image =
    images.find((i) => i.front && i.approved) ?? images.find((i) => i.front) ?? images.find((i) => i.approved) ?? images[0];
  if (!image) return null;
  const th = image.thumbnails ?? {};
  return th['500'] || th.large || th['1200'] || th['250'] || th.small || image.image || null;
}

// ---- requests --------------------------------------------------------------------

// A failure gives nothing; a cancel ends the identification.
async function getJson(url: string, signal: AbortSignal | undefined, headers: Record<string, string> = {}): Promise<Json | null> {
  try {
    const reply = await serviceFetch(url, { headers, signal });
    if (!reply.ok) return null;
    return (await reply.json()) as Json;
  } catch {
    if (signal?.aborted) throw signal.reason;
    return null;
  }
}

function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** An image address as a data URI; none when it cannot be fetched. */
export async function toDataUri(address: string | null | undefined, signal?: AbortSignal): Promise<string | null> {
  if (!address) return null;
  if (address.startsWith('data:')) return address;
  try {
    const reply = await serviceFetch(address, { signal });
    if (!reply.ok) return null;
    const type = (reply.headers.get('content-type') ?? 'application/octet-stream').split(';')[0].trim();
    const bytes = new Uint8Array(await reply.arrayBuffer());
    return `data:${type};base64,${bytesToBase64(bytes)}`;
  } catch {
    return null;
  }
}

// Modules holding copies of library tracks (the converted records) take the values an
// identification applies. They subscribe here, so that this module, which they read
// covers from, needs none of them.
type IdentifiedValuesListener = (trackId: string, values: Partial<LibraryTrack>) => void;
const identifiedValuesListeners = new Set<IdentifiedValuesListener>();

/** Calls `listener` with each track id and the values identification applied to it. */
export function onIdentifiedValues(listener: IdentifiedValuesListener): void {
  identifiedValuesListeners.add(listener);
}

// ---- page-wide state -------------------------------------------------------------

const acoustidApiKey = ref('');
const mbToken = ref('');
const enrichmentError = ref('');
const isEnriching = ref<Record<string, boolean>>({});
const isEnrichingBatch = ref(false);
const enrichBatchTotal = ref(0);
const enrichBatchCurrent = ref(0);
const lookupCache = ref<Record<string, LookupCandidate>>({});
// The running batch; its cancel also ends the request under way.
let batch: JobRun | null = null;
let tokenSubscription: Promise<number> | null = null;
let credentialsLoaded: Promise<void> | null = null;

function tokenOf(reply: string): string {
  try {
    const parsed = JSON.parse(reply);
    return typeof parsed?.access_token === 'string' ? parsed.access_token : '';
  } catch {
    return '';
  }
}

function loadCredentials(): Promise<void> {
  if (!credentialsLoaded && isDesktopShell()) {
    credentialsLoaded = (async () => {
      const [key, reply] = await Promise.all([
        getCredential(ACOUSTID_KEY_ENTRY).catch(() => null),
        getCredential(MB_TOKEN_ENTRY).catch(() => null),
      ]);
      if (key && acoustidApiKey.value === '') acoustidApiKey.value = key;
      if (reply && mbToken.value === '') mbToken.value = tokenOf(reply);
    })();
  }
  return credentialsLoaded ?? Promise.resolve();
}

// The service addresses are settings of the native side, each a round trip away;
// one identification reads each of them once.
type Addresses = (key: ServiceAddressKey) => Promise<string>;

function addressReader(): Addresses {
  const read = new Map<ServiceAddressKey, Promise<string>>();
  return (key) => {
    let address = read.get(key);
    if (!address) read.set(key, (address = serviceAddress(key)));
    return address;
  };
}

type DataUris = (address: string | null | undefined) => Promise<string | null>;

// One download per image address within one identification: the native store and
// the track's cover take the same data URI.
function dataUriReader(signal: AbortSignal | undefined): DataUris {
  const read = new Map<string, Promise<string | null>>();
  return (address) => {
    if (!address) return Promise.resolve(null);
    let dataUri = read.get(address);
    if (!dataUri) read.set(address, (dataUri = toDataUri(address, signal)));
    return dataUri;
  };
}

/** What one identification reads once and shares between its steps, and what ends it early. */
interface Reads {
  at: Addresses;
  dataUri: DataUris;
  signal?: AbortSignal;
}

const freshReads = (signal?: AbortSignal): Reads => ({ at: addressReader(), dataUri: dataUriReader(signal), signal });

async function musicBrainz(reads: Reads, path: string, query: string): Promise<Json | null> {
  const base = await reads.at('musicbrainz_base_url');
  const headers: Record<string, string> = { 'User-Agent': MB_USER_AGENT };
  if (mbToken.value) headers.Authorization = `Bearer ${mbToken.value}`;
  return getJson(`${base}/ws/2${path}?${query}`, reads.signal, headers);
}

async function lookupRecording(reads: Reads, id: string): Promise<RecordingInfo | null> {
  const reply = await musicBrainz(reads, `/recording/${encodeURIComponent(id)}`, `inc=${MB_INC}&fmt=json`);
  return reply ? mapRecording(reply) : null;
}

async function searchRecording(reads: Reads, title: string, artist: string): Promise<RecordingInfo | null> {
  const parts: string[] = [];
  if (title) parts.push(`recording:"${title}"`);
  if (artist) parts.push(`artist:"${artist}"`);
  if (parts.length === 0) return null;
  const query = `query=${encodeURIComponent(parts.join(' AND '))}&inc=${MB_INC}&fmt=json&limit=5`;
  const reply = await musicBrainz(reads, '/recording', query);
  const first = Array.isArray(reply?.recordings) ? reply!.recordings[0] : undefined;
  return first ? mapRecording(first) : null;
}

async function lookupArtist(reads: Reads, id: string): Promise<{ bio: string; genres: string[] } | null> {
  const reply = await musicBrainz(reads, `/artist/${encodeURIComponent(id)}`, 'inc=tags+genres+annotation&fmt=json');
  if (!reply) return null;
  const bio = typeof reply.disambiguation === 'string' ? reply.disambiguation : reply.annotation?.text ?? '';
  return { bio: bio ?? '', genres: genreNames(reply, 10) };
}

async function coverFor(reads: Reads, paths: string[]): Promise<string | null> {
  const base = await reads.at('coverartarchive_base_url');
  for (const path of paths) {
    const found = pickCoverImage(await getJson(`${base}/${path}`, reads.signal));
    if (found) return found;
  }
  return null;
}

function coverPaths(groupId: string | null | undefined, releaseIds: readonly string[]): string[] {
  return [...(groupId ? [`release-group/${groupId}`] : []), ...releaseIds.map((id) => `release/${id}`)];
}

async function findCover(reads: Reads, info: RecordingInfo): Promise<string | null> {
  const releases = info.releaseIds.map((id) => `release/${id}`);
  if (info.releaseGroupId) {
    const found = await coverFor(reads, coverPaths(info.releaseGroupId, info.releaseIds));
    if (found) return found;
  }
  return coverFor(reads, releases);
}

// ---- applying --------------------------------------------------------------------

async function applyCandidate(
  trackId: string,
  candidate: LookupCandidate,
  option: AlbumOption | null = null,
  reads: Reads = freshReads(),
): Promise<void> {
  const tracks = useTracksStore();
  const caches = useMetadataCacheStore();
  const album = option?.title || candidate.album;
  const fields: Partial<LibraryTrack> = {
    title: candidate.title,
    artist: candidate.artist,
    album: album || null,
    year: option?.year ?? candidate.year ?? null,
    genre: candidate.genres[0] ?? null,
    genres: candidate.genres.length > 0 ? [...candidate.genres] : undefined,
    mbRecordingId: candidate.mbRecordingId ?? null,
    mbArtistId: candidate.mbArtistId ?? null,
    mbReleaseGroupId: option?.releaseGroupId || candidate.mbReleaseGroupId || null,
    country: candidate.country ?? null,
    label: candidate.label ?? null,
    artistBio: candidate.artistBio ?? null,
    isCachedInDB: candidate.score >= 1,
  };
  tracks.updateTrack(trackId, fields);
  for (const listener of identifiedValuesListeners) listener(trackId, fields);

  let cover = candidate.coverArtUrl ?? null;
  if (!cover && option) cover = await coverFor(reads, coverPaths(option.releaseGroupId, option.releaseIds));
  if (!cover) return;
  caches.setCover(trackId, cover);
  const dataUri = await reads.dataUri(cover);
  if (dataUri) {
    caches.setCover(trackId, dataUri);
    if (isDesktopShell()) await invoke('save_cover', { trackId, dataUri }).catch(() => {});
  }
}

async function storeResult(track: LibraryTrack, fingerprint: string, candidate: LookupCandidate, reads: Reads): Promise<void> {
  const caches = useMetadataCacheStore();
  const record: EnrichedTrack = {
    fingerprint,
    sha256: track.sha256 || '',
    track_id: track.id,
    title: candidate.title,
    artist: candidate.artist,
    ...(candidate.album ? { album: candidate.album } : {}),
    year: candidate.year ?? null,
    mb_recording_id: candidate.mbRecordingId ?? null,
    mb_artist_id: candidate.mbArtistId ?? null,
    mb_release_group_id: candidate.mbReleaseGroupId ?? null,
    country: candidate.country ?? null,
    label: candidate.label ?? null,
    artist_bio: candidate.artistBio ?? null,
    genres: candidate.genres,
    cover_art_url: candidate.coverArtUrl ?? null,
    source_path: track.sourcePath,
    file_name: track.fileName,
    extension: track.extension,
    file_size_bytes: track.fileSizeBytes,
    folder_path: track.folderPath,
    folder_name: track.folderName,
    enriched_at: Math.floor(Date.now() / 1000),
  };
  try {
    await invoke('db_save_enriched_track', { track: record });
  } catch (failure) {
    console.error('Error guardando en caché SQLite:', failure);
  }
  caches.remember(record);
  if (!candidate.coverArtUrl) return;
  const dataUri = await reads.dataUri(candidate.coverArtUrl);
  if (!dataUri) return;
  try {
    const coverHash = await invoke('db_save_cover_dedup', { coverData: dataUri });
    await invoke('db_assign_cover_to_track', { fingerprint, coverHash });
  } catch (failure) {
    console.warn('Error en deduplicación de cover, usando método tradicional:', failure);
    try {
      await invoke('db_save_enriched_track', { track: { ...record, cover_art_data: dataUri } });
    } catch (again) {
      console.error('Error guardando en caché SQLite:', again);
    }
  }
}

// ---- identification --------------------------------------------------------------

/**
 * The track's fingerprint and playing time: the one already kept for it (the
 * import's, or an earlier identification's) with the length fpcalc measured for
 * it, else the track's own duration; without either, a fresh fpcalc run, which
 * is then kept.
 */
async function fingerprintOf(track: LibraryTrack): Promise<{ fingerprint: string; duration: number }> {
  const caches = useMetadataCacheStore();
  const kept = caches.fingerprintCache[track.id];
  const duration = caches.fingerprintDurations.get(track.id) ?? track.duration;
  if (kept && typeof duration === 'number' && duration > 0) return { fingerprint: kept, duration };
  const print = await invoke('generate_fingerprint', {
    sourcePath: track.sourcePath,
  });
  caches.fingerprintCache[track.id] = print.fingerprint;
  caches.fingerprintDurations.set(track.id, print.duration);
  return print;
}

async function identify(track: LibraryTrack, signal?: AbortSignal): Promise<void> {
  const caches = useMetadataCacheStore();
  const print = await fingerprintOf(track);

  try {
    const cached = await caches.lookupByFingerprint(print.fingerprint);
    if (cached && holdsIdentification(cached)) {
      await applyCandidate(track.id, toCandidate(cached, track));
      return;
    }
  } catch (failure) {
    console.error('Error consultando caché SQLite, continuando con APIs:', failure);
  }

  await loadCredentials();
  const key = acoustidApiKey.value.trim();
  if (key === '') {
    enrichmentError.value = MISSING_KEY_TEXT;
    return;
  }

  const reads = freshReads(signal);
  const [base] = await Promise.all(
    (['acoustid_base_url', 'musicbrainz_base_url', 'coverartarchive_base_url'] as const).map((key) => reads.at(key)),
  );
  const query =
    `client=${encodeURIComponent(key)}&duration=${Math.floor(print.duration)}` +
    `&fingerprint=${encodeURIComponent(print.fingerprint)}&meta=recordings+releasegroups`;
  const reply = await serviceFetch(`${base}/v2/lookup?${query}`, { signal });
  if (!reply.ok) throw new Error(`AcoustID respondió ${reply.status}`);
  const answer = (await reply.json()) as Json;
  const results: Json[] = Array.isArray(answer?.results) ? [...answer.results] : [];
  if (answer?.status !== 'ok' || results.length === 0) return;
  results.sort((a, b) => (b.score ?? 0) - (a.score ?? 0));
  const bestScore: number = results[0].score ?? 0;
  const withRecording = results.find((r) => Array.isArray(r.recordings) && r.recordings.length > 0);

  let info: RecordingInfo | null = null;
  if (withRecording) {
    const recording = withRecording.recordings[0];
    info = typeof recording.id === 'string' ? await lookupRecording(reads, recording.id) : null;
    if (!info?.title) info = mapRecording(recording);
  }
  if (!info?.title || !info.releaseGroupId) {
    const found = await searchRecording(reads, track.title, track.artist);
    if (found?.title) {
      if (!info?.title) info = found;
      else
        info = {
          ...info,
          releaseGroupId: found.releaseGroupId,
          releaseIds: found.releaseIds,
          albumOptions: found.albumOptions,
          year: found.year,
          genres: found.genres,
          country: found.country,
          label: found.label,
        };
    }
  }
  if (!info?.title) return;

  // The artist and the cover come from two services and need nothing of each other.
  const [artist, coverArtUrl] = await Promise.all([
    info.mbArtistId ? lookupArtist(reads, info.mbArtistId) : Promise.resolve(null),
    findCover(reads, info),
  ]);
  let artistBio: string | null = null;
  let genres = info.genres;
  if (artist) {
    if (artist.bio !== '') artistBio = artist.bio;
    genres = distinct([...info.genres, ...artist.genres], 10);
  }
  const candidate: LookupCandidate = {
    score: bestScore,
    title: info.title || track.title,
    artist: info.artist || track.artist,
    album: info.album || track.album || '',
    coverArtUrl,
    mbRecordingId: info.mbRecordingId,
    mbArtistId: info.mbArtistId,
    mbReleaseGroupId: info.releaseGroupId,
    year: info.year,
    genres,
    country: info.country,
    label: info.label,
    artistBio,
    albumOptions: info.albumOptions,
  };
  // A cancel that came while the last answers were read leaves the track and the cache as they were.
  if (signal?.aborted) throw signal.reason;
  await storeResult(track, print.fingerprint, candidate, reads);
  if (appliesAtOnce(bestScore, candidate)) {
    delete lookupCache.value[track.id];
    await applyCandidate(track.id, candidate, null, reads);
  } else {
    lookupCache.value[track.id] = candidate;
  }
}

// The identification running for each track. Asking again for a track that is
// being identified (the menu beside the row's button, or a batch reaching a
// track the user started by hand) waits for that run instead of sending the
// same requests twice and applying two answers in a race.
const running = new Map<string, Promise<void>>();

// A run that the signal ends stops at its next request and reports nothing: the
// user asked for it.
function identifyOnce(track: LibraryTrack, signal?: AbortSignal): Promise<void> {
  if (!isDesktopShell()) return Promise.resolve();
  const current = running.get(track.id);
  if (current) return current;
  const run = (async () => {
    isEnriching.value[track.id] = true;
    enrichmentError.value = '';
    try {
      await identify(track, signal);
    } catch (failure) {
      if (!signal?.aborted) enrichmentError.value = withoutAddresses(errorText(failure));
    } finally {
      isEnriching.value[track.id] = false;
      running.delete(track.id);
    }
  })();
  running.set(track.id, run);
  return run;
}

const lookupTrack = (track: LibraryTrack): Promise<void> => identifyOnce(track);

async function applyLookup(trackId: string, option?: AlbumOption | null): Promise<void> {
  const candidate = lookupCache.value[trackId];
  if (!candidate) return;
  await applyCandidate(trackId, candidate, option ?? null);
  delete lookupCache.value[trackId];
}

// ---- batches ---------------------------------------------------------------------

async function runBatch(list: readonly LibraryTrack[]): Promise<void> {
  if (isEnrichingBatch.value) return;
  const n = list.length;
  isEnrichingBatch.value = true;
  enrichBatchTotal.value = n;
  enrichBatchCurrent.value = 0;
  const run = new JobRun(useJobsStore());
  batch = run;
  await run.start({
    jobType: 'identify',
    totalCount: n,
    message: `Identificando ${n} canciones…`,
    cancellable: true,
  });
  let cancelled = false;
  try {
    for (const track of list) {
      if (run.cancelled) {
        cancelled = true;
        break;
      }
      await identifyOnce(track, run.signal);
      enrichBatchCurrent.value += 1;
      await run.update({ currentCount: enrichBatchCurrent.value, currentItem: track.title });
    }
    if (cancelled) await run.markCancelled('Identificación cancelada');
    else await run.complete('Identificación completada');
  } finally {
    enrichBatchTotal.value = 0;
    enrichBatchCurrent.value = 0;
    isEnrichingBatch.value = false;
    batch = null;
  }
}

async function cancelEnrichment(): Promise<void> {
  await batch?.cancel().catch(() => {});
}

// ---- credentials and the sign-in ---------------------------------------------------

async function saveAcoustidKey(key: string): Promise<void> {
  if (key.trim() === '' || !isDesktopShell()) return;
  await setCredential(ACOUSTID_KEY_ENTRY, key);
  acoustidApiKey.value = key;
}

async function clearAcoustidKey(): Promise<void> {
  acoustidApiKey.value = '';
  if (isDesktopShell()) await deleteCredential(ACOUSTID_KEY_ENTRY);
}

async function receiveToken(payload: unknown): Promise<void> {
  let reply: unknown = payload;
  if (typeof payload === 'string') {
    try {
      reply = JSON.parse(payload);
    } catch {
      return;
    }
  }
  const token = (reply as Json | null)?.access_token;
  if (typeof token !== 'string' || token === '') return;
  mbToken.value = token;
  await setCredential(MB_TOKEN_ENTRY, JSON.stringify(reply)).catch(() => {});
}

async function connectMusicBrainz(): Promise<void> {
  if (!isDesktopShell()) return;
  tokenSubscription ??= listen(MB_TOKEN_EVENT, (payload) => void receiveToken(payload));
  await tokenSubscription;
  await invoke('mb_oauth_open');
}

async function disconnectMusicBrainz(): Promise<void> {
  mbToken.value = '';
  if (isDesktopShell()) await deleteCredential(MB_TOKEN_ENTRY);
}

export function useMetadataEnrichment() {
  const tracks = useTracksStore();
  const caches = useMetadataCacheStore();
  void loadCredentials();
  const tracksNeedingEnrichment = computed(() => caches.tracksNeedingEnrichment);
  return {
    acoustidApiKey,
    mbToken,
    enrichmentError,
    isEnriching,
    isEnrichingBatch,
    enrichBatchTotal,
    enrichBatchCurrent,
    lookupCache,
    tracksNeedingEnrichment,
    tracksNeedingIdentification: computed(() => caches.incompleteCount),
    saveAcoustidKey,
    clearAcoustidKey,
    connectMusicBrainz,
    disconnectMusicBrainz,
    lookupTrack,
    applyLookup,
    enrichSelected: () => runBatch([...tracks.selectedTracks]),
    enrichIncomplete: () => runBatch([...tracksNeedingEnrichment.value]),
    cancelEnrichment,
    queueCoverArtLoading: caches.queueCoverArtLoading,
    loadCoverArt: caches.loadCoverArt,
    coverArtCache: computed(() => caches.coverArtCache),
    fingerprintCache: computed(() => caches.fingerprintCache),
  };
}
