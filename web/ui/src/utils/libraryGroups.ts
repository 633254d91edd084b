// Album and artist groups of a track list, in one pass each.
import type { AlbumGroup, ArtistGroup, LibraryTrack } from '../types/library';
import { compareText } from './collator';

export const UNKNOWN_ALBUM = 'Unknown Album';
export const UNKNOWN_ARTIST = 'Unknown Artist';

export function albumKey(group: Pick<AlbumGroup, 'albumName' | 'artist'>): string {
  return `${group.albumName}|${group.artist}`;
}

function hasYear(year: number | null | undefined): year is number {
  return typeof year === 'number';
}

/** Later years first, groups with a year before those without, the rest by name; stable. */
export function sortAlbumGroups(groups: AlbumGroup[]): AlbumGroup[] {
  return groups.sort((a, b) => {
    const ay = hasYear(a.year);
    const by = hasYear(b.year);
    if (ay && by) return (b.year as number) - (a.year as number);
    if (ay) return -1;
    if (by) return 1;
    return compareText(a.albumName, b.albumName);
  });
}

/** Groups by album and artist; each group's year is the first one its tracks give. */
export function groupAlbums(tracks: readonly LibraryTrack[]): AlbumGroup[] {
  const byKey = new Map<string, AlbumGroup>();
  for (const track of tracks) {
    const albumName = track.album || UNKNOWN_ALBUM;
    const artist = track.artist || UNKNOWN_ARTIST;
    const key = `${albumName}|${artist}`;
    let group = byKey.get(key);
    if (!group) {
      group = { albumName, artist, year: null, coverArtUrl: null, tracks: [] };
      byKey.set(key, group);
    }
    if (group.year === null && hasYear(track.year)) group.year = track.year;
    group.tracks.push(track);
  }
  return sortAlbumGroups([...byKey.values()]);
}

/** One group per artist text, by name in collation order. */
export function groupArtists(tracks: readonly LibraryTrack[]): ArtistGroup[] {
  const byName = new Map<string, { group: ArtistGroup; albums: Set<string> }>();
  for (const track of tracks) {
    const name = track.artist || UNKNOWN_ARTIST;
    let entry = byName.get(name);
    if (!entry) {
      entry = { group: { name, albumCount: 0, trackCount: 0, albums: [], tracks: [] }, albums: new Set() };
      byName.set(name, entry);
    }
    entry.group.tracks.push(track);
    entry.albums.add(track.album || UNKNOWN_ALBUM);
  }
  const groups: ArtistGroup[] = [];
  for (const { group, albums } of byName.values()) {
    group.trackCount = group.tracks.length;
    group.albumCount = albums.size;
    groups.push(group);
  }
  return groups.sort((a, b) => compareText(a.name, b.name));
}

/** The album's picture: its own, else its first track's cover, else none. */
export function albumCover(album: AlbumGroup, coverArtCache: Readonly<Record<string, string>>): string | null {
  return album.coverArtUrl || (album.tracks[0] && coverArtCache[album.tracks[0].id]) || null;
}
