import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { messageCatalog, setLanguage } from '../i18n';
import { installFakeHost } from '../testing/fakeHost';
import type { FfmpegStatus } from '../types/records';
import SettingsPanel from './SettingsPanel.vue';

beforeAll(() => setLanguage('es'));
afterEach(() => {
  document.body.innerHTML = '';
  delete window.__SORVANTA__;
});

const companion = { ffmpegPath: '/opt/sorvanta/lib/ffmpeg', ffprobePath: '/opt/sorvanta/lib/ffprobe' };
const status = (isCustom: boolean): FfmpegStatus => ({
  available: true,
  version: '5.1.6',
  encoders: ['aac'],
  error: null,
  isCustom,
  path: isCustom ? '/home/u/ffmpeg' : companion.ffmpegPath,
});

function mountPanel(props: Record<string, unknown> = {}) {
  return mount(SettingsPanel, {
    props: {
      ffmpegStatus: null,
      ffmpegError: null,
      fpcalcStatus: null,
      acoustidApiKey: '',
      mbToken: '',
      enrichmentError: '',
      lastFmKey: '',
      lastFmSecret: '',
      spotifyClientId: '',
      discogsConsumerKey: '',
      discogsConsumerSecret: '',
      language: 'es',
      ffmpegCustomPaths: companion,
      ...props,
    },
    global: { plugins: [messageCatalog.i18n] },
    attachTo: document.body,
  });
}

const source = (page: ReturnType<typeof mountPanel>) => (page.get('#settings-ffmpeg-source').element as HTMLSelectElement).value;

describe('the FFmpeg card', () => {
  it('tells the companion tool from a custom one by the status, not by the active paths', async () => {
    const page = mountPanel({ ffmpegStatus: status(false) });
    expect(source(page)).toBe('builtin');
    expect(page.find('.card-warning').exists()).toBe(false);
    expect(page.get('[data-detail="ffmpeg"]').text()).toBe('Usando FFmpeg incluido: 5.1.6');

    // A custom path comes into force: the selector follows, with the paths and the warning.
    await page.setProps({ ffmpegCustomPaths: { ...companion, ffmpegPath: '/home/u/ffmpeg' }, ffmpegStatus: status(true) });
    expect(source(page)).toBe('custom');
    expect(page.find('.card-warning').exists()).toBe(true);

    // Back to the companion tool: the reset answers the companion's paths again.
    await page.get('#settings-ffmpeg-source').setValue('builtin');
    expect(page.emitted('resetFfmpeg')).toHaveLength(1);
    await page.setProps({ ffmpegCustomPaths: companion, ffmpegStatus: status(false) });
    expect(source(page)).toBe('builtin');
    expect(page.find('.card-warning').exists()).toBe(false);
  });

  it('keeps the path fields open after choosing "custom" until a tool is picked', async () => {
    const page = mountPanel({ ffmpegStatus: status(false) });
    await page.get('#settings-ffmpeg-source').setValue('custom');
    expect(page.find('#settings-ffmpeg-path').exists()).toBe(true);
    expect(page.emitted('resetFfmpeg')).toBeUndefined();
  });
});

describe('the converted-files card', () => {
  it.each([
    ['0', '4'],
    ['-2', '4'],
    ['', '4'],
    ['12', '8'],
    ['3', '3'],
  ])('typing %s into "Conversiones simultáneas" leaves %s in the field once it loses focus', async (typed, shown) => {
    const page = mountPanel();
    const field = page.get('#settings-concurrency');
    (field.element as HTMLInputElement).value = typed;
    await field.trigger('change');
    await field.trigger('blur');
    expect((field.element as HTMLInputElement).value).toBe(shown);
    // Back to the start for the next case: the setting is one for the whole page.
    (field.element as HTMLInputElement).value = '4';
    await field.trigger('change');
  });
});

describe('the About card', () => {
  it.each([
    ['0f3df78', 'Sorvanta v0.1.2 (0f3df78)'],
    ['unknown', 'Sorvanta v0.1.2'],
    ['', 'Sorvanta v0.1.2'],
  ])('with the build hash "%s" reads "%s"', async (buildHash, line) => {
    installFakeHost({ get_build_info: () => ({ version: '0.1.2', buildHash, timestamp: 'unknown', gitDirty: false }) });
    const page = mountPanel();
    await flushPromises();
    expect(page.get('.about-version').text()).toBe(line);
  });
});
