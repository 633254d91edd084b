// The symbol and colours of a genre card: the first key of the table found in
// the genre's text, else a hue from the text's code units.

export interface GenreLook {
  symbol: string;
  background: string;
  color: string;
}

const PALETTE: readonly [string, string, string, string][] = [
  ['rock', '🎸', '#ff6b35', '#fff'],
  ['pop', '🎤', '#ff2d55', '#fff'],
  ['heavy metal', '🤘', '#1a1a1a', '#ff3b30'],
  ['metal', '🤘', '#2c2c2e', '#ff9500'],
  ['hip hop', '🎧', '#af52de', '#fff'],
  ['rap', '🎤', '#5856d6', '#fff'],
  ['electronic', '🎹', '#007aff', '#fff'],
  ['edm', '🎹', '#5ac8fa', '#fff'],
  ['jazz', '🎷', '#ff9500', '#fff'],
  ['classical', '🎼', '#8e8e93', '#fff'],
  ['country', '🤠', '#c68c53', '#fff'],
  ['reggae', '🌴', '#34c759', '#fff'],
  ['latin', '💃', '#ff2d55', '#fff'],
  ['blues', '🎺', '#0055d4', '#fff'],
  ['indie', '🎧', '#af52de', '#fff'],
  ['folk', '🪕', '#a2845e', '#fff'],
  ['soul', '🎙', '#ff3b30', '#fff'],
  ['funk', '🕺', '#ffcc00', '#1d1d1f'],
  ['punk', '🎸', '#ff3b30', '#fff'],
  ['disco', '🪩', '#5856d6', '#fff'],
];

export function genreLook(genre: string): GenreLook {
  const text = genre.toLowerCase().trim();
  for (const [key, symbol, background, color] of PALETTE) {
    if (text.includes(key)) return { symbol, background, color };
  }
  let sum = 0;
  for (let i = 0; i < genre.length; i += 1) sum += genre.charCodeAt(i);
  return { symbol: '🎵', background: `hsl(${sum % 360}, 65%, 50%)`, color: '#fff' };
}
