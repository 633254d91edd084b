// What the mini player plays: the track made from a library track, the URL the
// audio element loads, and the one fallback through the playback stream server.
import { convertFileSrc, isDesktopShell } from '../shell';
import type { LibraryTrack } from '../types/library';

export interface PlayerTrack {
  id: string;
  title: string;
  artist: string;
  album?: string | null;
  sourcePath: string;
  fileName: string;
  durationSeconds?: number | null;
  coverUrl?: string | null;
}

export function playerTrackOf(
  track: LibraryTrack,
  unknownArtist: string,
  coverUrl?: string | null,
): PlayerTrack {
  return {
    id: track.id,
    title: track.title || track.fileName || 'Untitled',
    artist: track.artist || unknownArtist,
    album: track.album,
    sourcePath: track.sourcePath,
    fileName: track.fileName,
    durationSeconds: track.duration ?? null,
    coverUrl: coverUrl ?? null,
  };
}

/** The URL the audio element loads a local file from. */
export function assetUrlOf(path: string): string {
  if (path === '') return '';
  if (isDesktopShell()) {
    try {
      return convertFileSrc(path);
    } catch {
      return path;
    }
  }
  return path.startsWith('file://') ? path : `file://${path}`;
}

// Everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped, as UTF-8 bytes.
const UNRESERVED = /^[A-Za-z0-9\-_.!~*'()]$/;

export function encodeStreamPath(path: string): string {
  let out = '';
  for (const char of path) {
    if (UNRESERVED.test(char)) {
      out += char;
      continue;
    }
    for (const byte of new TextEncoder().encode(char)) {
      out += `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
    }
  }
  return out;
}

export function streamUrlOf(port: number, path: string): string {
  return `http://127.0.0.1:${port}/stream?path=${encodeStreamPath(path)}`;
}
