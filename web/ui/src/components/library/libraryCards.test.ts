import { describe, expect, it } from 'vitest';
import { fingerprintBars } from '../tracks/fingerprintBars';
import { genreLook } from './genrePalette';
import { cardInitials, listInitials, panelDuration, panelSize } from './libraryText';

describe('the genre palette', () => {
  it.each([
    ['Synth-pop', '🎤', '#ff2d55', '#fff'],
    ['Nu Metal', '🤘', '#2c2c2e', '#ff9500'],
    ['  HEAVY METAL ', '🤘', '#1a1a1a', '#ff3b30'],
    ['Punk Rock', '🎸', '#ff6b35', '#fff'],
    ['Funk', '🕺', '#ffcc00', '#1d1d1f'],
    ['Trap', '🎤', '#5856d6', '#fff'],
  ])('%s takes the first key found', (genre, symbol, background, color) => {
    expect(genreLook(genre)).toEqual({ symbol, background, color });
  });

  it('colours a genre without a key by the sum of its code units', () => {
    // S h o e g a z e = 83+104+111+101+103+97+122+101 = 822; 822 mod 360 = 102
    expect(genreLook('Shoegaze')).toEqual({ symbol: '🎵', background: 'hsl(102, 65%, 50%)', color: '#fff' });
    expect(genreLook('shoegaze ').background).not.toBe(genreLook('Shoegaze').background);
  });
});

describe('the fingerprint bars', () => {
  it('reads "-" and "_" as "+" and "/", and scales each sampled byte to the bar height', () => {
    const bytes = new Uint8Array(320).map((_, i) => (i % 2 === 0 ? 255 : 0));
    const text = btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_');
    const bars = fingerprintBars(text)!;
    expect(bars).toHaveLength(160);
    // step 2: every column lands on an even byte, 255.
    expect(new Set(bars)).toEqual(new Set([12]));
    const low = fingerprintBars(btoa(String.fromCharCode(0, 10, 128)))!;
    expect(low.slice(0, 2)).toEqual([1, 1]);
    expect(low[159]).toBe(6);
  });

  it.each([['not base64!'], ['abcde'], ['']])('draws nothing for %j', (text) => {
    expect(fingerprintBars(text)).toBeNull();
  });
});

describe('panel texts', () => {
  it.each([
    [0, '0 KB'],
    [1536, '2 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.55 * 1024 * 1024, '5.5 MB'],
  ])('size %d is %s', (bytes, text) => expect(panelSize(bytes)).toBe(text));

  it.each([
    [undefined, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [3600, '60:00'],
  ])('duration %s is %s', (seconds, text) => expect(panelDuration(seconds)).toBe(text));

  it.each([
    ['Ana  Belén', 'A', 'AB'],
    ['the beatles', 'TB', 'TB'],
    ['Björk', 'B', 'BJ'],
    ['Los Tres Reyes', 'LT', 'LT'],
  ])('%s has the list initials %s and the card initials %s', (name, list, card) => {
    expect(listInitials(name)).toBe(list);
    expect(cardInitials(name)).toBe(card);
  });
});
