// The views of the workspace and which of them show the search box.
export const VIEW_IDS = [
  'home',
  'artists',
  'albums',
  'songs',
  'discographies',
  'playlists',
  'sync',
  'device-library',
  'settings',
] as const;

export type ViewId = (typeof VIEW_IDS)[number];

export const LIBRARY_SECTIONS: ReadonlySet<string> = new Set([
  'home',
  'artists',
  'albums',
  'songs',
  'discographies',
  'playlists',
]);

/**
 * The library sections that show album or artist groups. The others (songs,
 * playlists) are given none, so that opening them does not wait for groups
 * made over the whole library that they never read.
 */
export const GROUP_SECTIONS: ReadonlySet<string> = new Set(['home', 'artists', 'albums', 'discographies']);

export function showsSearch(view: string): boolean {
  return view !== 'sync' && view !== 'settings';
}
