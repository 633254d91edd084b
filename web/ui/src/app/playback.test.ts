import { afterEach, describe, expect, it } from 'vitest';
import { track } from '../testing/fixtures';
import { installFakeHost } from '../testing/fakeHost';
import { assetUrlOf, encodeStreamPath, playerTrackOf, streamUrlOf } from './playback';

afterEach(() => {
  delete window.__SORVANTA__;
});

describe('the stream fallback address', () => {
  it.each([
    ['/Music/a.mp3', '%2FMusic%2Fa.mp3'],
    ["keep-_.!~*'()AZaz09", "keep-_.!~*'()AZaz09"],
    ['a b+c&d=e?f#g%h', 'a%20b%2Bc%26d%3De%3Ff%23g%25h'],
    ['Álbum/ñ.flac', '%C3%81lbum%2F%C3%B1.flac'],
    ['日本/🎵.m4a', '%E6%97%A5%E6%9C%AC%2F%F0%9F%8E%B5.m4a'],
    ['C:\\Música\\x', 'C%3A%5CM%C3%BAsica%5Cx'],
  ])('%s is sent as %s', (path, encoded) => {
    expect(encodeStreamPath(path)).toBe(encoded);
  });

  it('is an HTTP address on 127.0.0.1 with the path under "path"', () => {
    expect(streamUrlOf(40123, '/home/u/Música/a b.mp3')).toBe(
      'http://127.0.0.1:40123/stream?path=%2Fhome%2Fu%2FM%C3%BAsica%2Fa%20b.mp3',
    );
  });
});

describe('the asset address', () => {
  it.each([
    ['', ''],
    ['/m/a.mp3', 'file:///m/a.mp3'],
    ['file:///m/a.mp3', 'file:///m/a.mp3'],
  ])('outside the program %j loads as %j', (path, url) => {
    expect(assetUrlOf(path)).toBe(url);
  });

  it("inside the program uses the shell's asset URL, and the path itself when that fails", () => {
    const fake = installFakeHost();
    expect(assetUrlOf('/m/a.mp3')).toBe('asset:///m/a.mp3');
    fake.host.convertFileSrc = () => {
      throw new Error('no');
    };
    expect(assetUrlOf('/m/a.mp3')).toBe('/m/a.mp3');
    expect(assetUrlOf('')).toBe('');
  });
});

describe("the mini player's track", () => {
  it.each([
    [{}, 'Title t1', 'Artist'],
    [{ title: '' }, 't1.mp3', 'Artist'],
    [{ title: '', fileName: '' }, 'Untitled', 'Artist'],
    [{ artist: '' }, 'Title t1', 'Artista desconocido'],
  ])('from %j shows %s by %s', (fields, title, artist) => {
    const made = playerTrackOf(track('t1', fields), 'Artista desconocido', 'data:image/jpeg;base64,x');
    expect([made.title, made.artist, made.coverUrl]).toEqual([title, artist, 'data:image/jpeg;base64,x']);
  });

  it('takes the duration when known, else none', () => {
    expect(playerTrackOf(track('t', { duration: 187.5 }), '').durationSeconds).toBe(187.5);
    expect(playerTrackOf(track('t'), '').durationSeconds).toBeNull();
  });
});
