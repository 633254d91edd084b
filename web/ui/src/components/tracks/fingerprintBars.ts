// The bars of a fingerprint's picture: 160 columns over the decoded bytes.

export const BAR_COLUMNS = 160;
export const BAR_HEIGHT = 12;
export const BAR_COLOUR = '#7a846a';

/** The height of each column in pixels, or null when the text is not base64. */
export function fingerprintBars(fingerprint: string): number[] | null {
  let bytes: string;
  try {
    bytes = atob(fingerprint.replace(/-/g, '+').replace(/_/g, '/'));
  } catch {
    return null;
  }
  if (bytes.length === 0) return null;
  const step = bytes.length / BAR_COLUMNS;
  const heights: number[] = [];
  for (let x = 0; x < BAR_COLUMNS; x += 1) {
    const byte = bytes.charCodeAt(Math.floor(x * step));
    heights.push(Math.max(1, Math.round((byte / 255) * BAR_HEIGHT)));
  }
  return heights;
}
