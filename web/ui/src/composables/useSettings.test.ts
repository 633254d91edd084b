import { afterEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { installFakeHost } from '../testing/fakeHost';
import { readConcurrency, readLanguage, readOutputStructure } from './useSettings';

afterEach(() => {
  delete window.__SORVANTA__;
  localStorage.clear();
  vi.resetModules();
});

describe('reading the stored settings', () => {
  it.each([
    ['12', 8],
    ['8', 8],
    ['3', 3],
    ['0', 4],
    ['-3', 1],
    ['abc', 4],
    ['', 4],
    ['2.7', 2],
  ])('conversion_concurrency %j reads as %i', (stored, value) => {
    expect(readConcurrency(stored)).toBe(value);
  });

  it.each([
    ['flat', 'flat'],
    ['artist-album', 'artist-album'],
    ['nested', 'artist-album'],
    ['', 'artist-album'],
  ])('output_structure %j reads as %s', (stored, value) => {
    expect(readOutputStructure(stored)).toBe(value);
  });

  it.each([
    ['', 'es'],
    ['ja', 'ja'],
    ['fr', 'fr'],
  ])('language %j reads as %s', (stored, value) => {
    expect(readLanguage(stored)).toBe(value);
  });
});

// The module keeps page-wide state: each case loads a fresh copy.
async function freshSettings() {
  const module = await import('./useSettings');
  return module;
}

async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
}

describe('the settings module', () => {
  it('loads the five settings once, writes back what the reading changed, then every change', async () => {
    const stored: Record<string, string> = { language: 'en', conversion_concurrency: '12', output_structure: 'nested' };
    const fake = installFakeHost({
      get_app_setting: ({ key }) => stored[String(key)] ?? null,
      set_app_setting: ({ key, value }) => void (stored[String(key)] = String(value)),
      get_ffmpeg_custom_path: () => ({ ffmpegPath: '/opt/ffmpeg', ffprobePath: '' }),
    });
    const { useSettings } = await freshSettings();
    const s = useSettings();
    useSettings();
    await settle();
    expect(fake.callsOf('get_app_setting').map((a) => a.key)).toEqual([
      'language', 'phone_ip', 'output_directory', 'output_structure', 'conversion_concurrency',
    ]);
    expect([s.language.value, s.conversionConcurrency.value, s.outputStructure.value]).toEqual(['en', 8, 'artist-album']);
    expect(s.ffmpegCustomPaths.value).toEqual({ ffmpegPath: '/opt/ffmpeg', ffprobePath: null });
    // What differs from the initial value is written back; a value read as the initial one is not.
    expect(fake.callsOf('set_app_setting')).toEqual([
      { key: 'language', value: 'en' },
      { key: 'conversion_concurrency', value: '8' },
    ]);
    const writes = fake.callsOf('set_app_setting').length;
    s.phoneIp.value = '192.168.1.20';
    s.conversionConcurrency.value = 6;
    await nextTick();
    await settle();
    expect(fake.callsOf('set_app_setting').slice(writes)).toEqual([
      { key: 'phone_ip', value: '192.168.1.20' },
      { key: 'conversion_concurrency', value: '6' },
    ]);
  });

  it('a failed read gives the default and a failed write is only logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeHost({
      get_app_setting: () => {
        throw 'Base de datos no inicializada';
      },
      set_app_setting: () => {
        throw 'database is locked';
      },
      get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    });
    const { useSettings } = await freshSettings();
    const s = useSettings();
    await settle();
    expect([s.language.value, s.conversionConcurrency.value]).toEqual(['es', 4]);
    s.outputDirectory.value = '/out';
    await settle();
    expect(s.outputDirectory.value).toBe('/out');
    expect(error).toHaveBeenCalledWith("Failed to persist setting 'output_directory':", 'database is locked');
  });

  it('picking a new ffmpeg sends the current ffprobe path too, then refreshes the status', async () => {
    const status = { available: true, version: 'v', encoders: [], error: null, isCustom: true, path: '/new/ffmpeg' };
    const fake = installFakeHost({
      get_app_setting: () => null,
      set_app_setting: () => null,
      get_ffmpeg_custom_path: () => ({ ffmpegPath: '/old/ffmpeg', ffprobePath: '/old/ffprobe' }),
      set_ffmpeg_custom_path: ({ request }) => request,
      get_ffmpeg_status: () => status,
    });
    const received: unknown[] = [];
    const { useSettings } = await freshSettings();
    const s = useSettings((st, err) => received.push([st, err]));
    await settle();
    fake.dialogAnswers.push('/new/ffmpeg');
    await s.pickFfmpegBinary('ffmpeg');
    expect(fake.callsOf('set_ffmpeg_custom_path')).toEqual([
      { request: { ffmpegPath: '/new/ffmpeg', ffprobePath: '/old/ffprobe' } },
    ]);
    expect(fake.dialogOptions.at(-1)).toMatchObject({ directory: false, multiple: false });
    expect(received).toEqual([[status, null]]);
    // A cancelled dialog changes nothing.
    await s.pickFfmpegBinary('ffprobe');
    expect(fake.callsOf('set_ffmpeg_custom_path')).toHaveLength(1);
  });

  it('outside the program keeps the settings in local storage as plain text', async () => {
    localStorage.setItem('svt_conversion_concurrency', '2');
    const { useSettings } = await freshSettings();
    const s = useSettings();
    await settle();
    expect(s.conversionConcurrency.value).toBe(2);
    s.outputStructure.value = 'flat';
    await settle();
    expect(localStorage.getItem('svt_output_structure')).toBe('flat');
    await s.resetFfmpegPaths();
    expect(s.ffmpegCustomPaths.value).toEqual({ ffmpegPath: null, ffprobePath: null });
  });
});
