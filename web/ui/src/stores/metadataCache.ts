// What identification remembers: the native cache's records by fingerprint,
// and the page's cover and fingerprint maps by track id with their native
// copies (the cover store and the fingerprint file). The start-up lays the
// stored maps under what is in memory.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, toRaw, watch } from 'vue';
import { invoke, isDesktopShell } from '../shell';
import type { LibraryTrack, LookupCandidate } from '../types/library';
import type { EnrichedTrack } from '../types/records';
import { afterNextFrame, sleep } from '../utils/idle';
import { forEachInTurns, LOOK_EVERY, turnClock } from '../utils/turns';
import { useTracksStore } from './tracks';

export const COVER_QUEUE_DEBOUNCE_MS = 400;
export const COVER_QUEUE_PAUSE_MS = 20;
export const FINGERPRINT_SAVE_DELAY_MS = 800;
// While covers stream in, the count of incomplete tracks follows at this pace.
export const INCOMPLETE_COUNT_REFRESH_MS = 250;

function present(text: string | null | undefined): text is string {
  return typeof text === 'string' && text !== '';
}

/**
 * The ids whose cover is set and not empty. A pass over a whole library asks a set:
 * looking a track's id up in the map object costs several times more, most of all
 * while the map is still empty.
 */
function coveredIds(covers: Readonly<Record<string, string>>): Set<string> {
  const ids = new Set<string>();
  for (const id in covers) if (covers[id]) ids.add(id);
  return ids;
}

/** A track lacking any of: a cover, an album, genres, a year. */
function lacksSomething(track: LibraryTrack, covered: ReadonlySet<string>): boolean {
  return !covered.has(track.id) || !track.album?.trim() || !track.genres?.length || track.year == null;
}

/**
 * Whether a cached record holds an identification. Every identification stores a
 * title; the start-up's migration of the fingerprint file stores bare fingerprints
 * with empty texts, which answer nothing and must not overwrite a track's tags.
 */
export function holdsIdentification(record: EnrichedTrack): boolean {
  return present(record.title);
}

/** A cached record as an identification result: certain, and without album choices. */
export function toCandidate(record: EnrichedTrack, track: LibraryTrack): LookupCandidate {
  return {
    score: 1,
    title: present(record.title) ? record.title : track.title,
    artist: present(record.artist) ? record.artist : track.artist,
    album: present(record.album) ? record.album : track.album ?? '',
    coverArtUrl: record.cover_art_data || record.cover_art_url || null,
    mbRecordingId: record.mb_recording_id ?? null,
    mbArtistId: record.mb_artist_id ?? null,
    mbReleaseGroupId: record.mb_release_group_id ?? null,
    year: record.year ?? null,
    genres: record.genres ?? [],
    country: record.country ?? null,
    label: record.label ?? null,
    artistBio: record.artist_bio ?? null,
    albumOptions: [],
  };
}

export const useMetadataCacheStore = defineStore('metadataCache', () => {
  const byFingerprint = ref<Record<string, EnrichedTrack>>({});
  const coverArtCache = ref<Record<string, string>>({});
  const fingerprintCache = ref<Record<string, string>>({});
  // The length fpcalc measured with each fingerprint of the running page (track id →
  // whole seconds), the one AcoustID matches against; the fingerprint file keeps
  // only the fingerprints.
  const fingerprintDurations = new Map<string, number>();
  // One native call per fingerprint, however many ask for it at once.
  const inFlight = new Map<string, Promise<EnrichedTrack | null>>();

  async function lookupByFingerprint(fingerprint: string): Promise<EnrichedTrack | null> {
    if (fingerprint === '') return null;
    const known = byFingerprint.value[fingerprint];
    if (known) return known;
    if (!isDesktopShell()) return null;
    const running = inFlight.get(fingerprint);
    if (running) return running;
    const lookup = invoke('db_lookup_track_by_fingerprint', { fingerprint })
      .then((record) => {
        if (record) byFingerprint.value[fingerprint] = record;
        return record ?? null;
      })
      .finally(() => inFlight.delete(fingerprint));
    inFlight.set(fingerprint, lookup);
    return lookup;
  }

  function remember(record: EnrichedTrack): void {
    if (record.fingerprint !== '') byFingerprint.value[record.fingerprint] = record;
  }

  // ---- the fingerprint file: the whole map, once per 800 ms of quiet ----------
  let fingerprintTimer: ReturnType<typeof setTimeout> | null = null;
  watch(
    fingerprintCache,
    () => {
      if (fingerprintTimer) clearTimeout(fingerprintTimer);
      fingerprintTimer = setTimeout(() => {
        fingerprintTimer = null;
        if (!isDesktopShell()) return;
        invoke('save_fingerprints', { fingerprints: { ...fingerprintCache.value } }).catch(() => {});
      }, FINGERPRINT_SAVE_DELAY_MS);
    },
    { deep: true },
  );

  // ---- covers for the library ------------------------------------------------
  // The map holds an entry per library track. Whatever reads all of it (the
  // incomplete tracks, the queue) reads the plain object and follows
  // `coverStamp`, which every write through `setCover` moves: reading 50,000
  // entries through the reactive map would subscribe to each of them and
  // redo the whole pass on every cover that arrives.
  const coverStamp = shallowRef(0);

  /** Stores a track's cover address (empty: looked for, none found). */
  function setCover(trackId: string, address: string): void {
    coverArtCache.value[trackId] = address;
    coverStamp.value += 1;
  }

  async function loadCoverArt(track: LibraryTrack): Promise<void> {
    if (!isDesktopShell() || track.id in toRaw(coverArtCache.value)) return;
    try {
      const dataUri = await invoke('extract_cover_art', {
        request: { sourcePath: track.sourcePath, sha256: track.sha256, maxSize: 320, quality: 8 },
      });
      // An empty answer that comes after a cover was set meanwhile (by identification)
      // must not erase that cover.
      if (!dataUri && toRaw(coverArtCache.value)[track.id]) return;
      setCover(track.id, dataUri ?? '');
      if (dataUri) await invoke('save_cover', { trackId: track.id, dataUri });
    } catch {
      if (!(track.id in toRaw(coverArtCache.value))) setCover(track.id, '');
    }
  }

  // One queue at a time: a newer list takes over from the one being worked
  // through, which stops before its next track.
  let queueRun = 0;

  async function runCoverQueue(list: readonly LibraryTrack[], run: number): Promise<void> {
    // The passes over a whole library go a slice per frame: at 200,000 tracks they
    // held the page for a third of a second right after its rows appeared, the very
    // moment of a first search. A newer list stops them between two slices.
    const keepGoing = turnClock(() => run === queueRun);
    // A set of the ids looked for: a whole library's lookups in the map object itself
    // hold the page for a tenth of a second or more.
    const ids = Object.keys(toRaw(coverArtCache.value));
    const looked = new Set<string>();
    if (!(await forEachInTurns(ids.length, (i) => looked.add(ids[i]), keepGoing))) return;
    // The tracks not looked for yet, and their SHA-256s once each in list order.
    const wanted: LibraryTrack[] = [];
    const sha256s: string[] = [];
    const asked = new Set<string>();
    const pick = (i: number) => {
      const track = list[i];
      if (!track.sha256 || looked.has(track.id)) return;
      wanted.push(track);
      if (asked.has(track.sha256)) return;
      asked.add(track.sha256);
      sha256s.push(track.sha256);
    };
    if (!(await forEachInTurns(list.length, pick, keepGoing))) return;
    if (wanted.length > 0) {
      try {
        const found = await invoke('db_batch_get_covers_by_sha256', { sha256s });
        // An answer without covers (a new library) needs no pass over the tracks.
        if (found && Object.keys(found).length > 0) {
          // The covers found are kept whatever list comes meanwhile.
          const apply = (i: number) => {
            const dataUri = found[wanted[i].sha256];
            if (dataUri) coverArtCache.value[wanted[i].id] = dataUri;
          };
          await forEachInTurns(wanted.length, apply, turnClock(() => true));
          coverStamp.value += 1;
        }
      } catch {
        // The extraction below finds what the store did not answer.
      }
    }
    for (let i = 0; i < list.length; i += 1) {
      if (run !== queueRun) return;
      if (toRaw(coverArtCache.value)[list[i].id]) {
        // Long runs of tracks with a cover are passed over a slice at a time too.
        if (i % LOOK_EVERY === LOOK_EVERY - 1 && !(await keepGoing())) return;
        continue;
      }
      await loadCoverArt(list[i]);
      await sleep(COVER_QUEUE_PAUSE_MS);
    }
  }

  let coverTimer: ReturnType<typeof setTimeout> | null = null;
  function queueCoverArtLoading(tracks: readonly LibraryTrack[]): void {
    if (!isDesktopShell()) return;
    if (coverTimer) clearTimeout(coverTimer);
    const list = [...tracks];
    coverTimer = setTimeout(() => {
      coverTimer = null;
      const run = ++queueRun;
      // A new list is often still being drawn when the time is up: its rows are
      // painted first, then the queue's one large request goes out.
      void afterNextFrame().then(() => {
        if (run === queueRun) void runCoverQueue(list, run);
      });
    }, COVER_QUEUE_DEBOUNCE_MS);
  }

  // ---- tracks needing identification ------------------------------------------
  const tracksStore = useTracksStore();

  /** The library tracks lacking any of: a non-empty cover, an album, genres, a year. */
  const tracksNeedingEnrichment = computed(() => {
    void coverStamp.value;
    const covered = coveredIds(toRaw(coverArtCache.value));
    return tracksStore.tracks.filter((t) => lacksSomething(t, covered));
  });

  // Their number, for the top bar: at once for a new list or map, and at a
  // steady pace while the queue's covers arrive one by one.
  const incompleteCount = shallowRef(0);
  let countTimer: ReturnType<typeof setTimeout> | null = null;
  // Counted without making the list, which nothing may read: at first every track of
  // a large library lacks its cover.
  function refreshIncompleteCount(): void {
    if (countTimer) clearTimeout(countTimer);
    countTimer = null;
    const covered = coveredIds(toRaw(coverArtCache.value));
    let count = 0;
    // With no cover yet (a library's first list, before the stored covers are read)
    // every track lacks one, and 200,000 ids need not be looked at.
    if (covered.size === 0) count = tracksStore.tracks.length;
    else for (const track of tracksStore.tracks) if (lacksSomething(track, covered)) count += 1;
    incompleteCount.value = count;
  }
  watch(() => [tracksStore.tracks, coverArtCache.value] as const, refreshIncompleteCount, { immediate: true });
  watch(coverStamp, () => {
    countTimer ??= setTimeout(refreshIncompleteCount, INCOMPLETE_COUNT_REFRESH_MS);
  });

  return {
    byFingerprint,
    coverArtCache,
    fingerprintCache,
    fingerprintDurations,
    lookupByFingerprint,
    remember,
    toCandidate,
    setCover,
    loadCoverArt,
    queueCoverArtLoading,
    tracksNeedingEnrichment,
    incompleteCount,
  };
});
