import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import App from './App.vue';
import { messageCatalog, setLanguage } from './i18n';
import { installFakeHost } from './testing/fakeHost';

beforeAll(() => setLanguage('es'));

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
});

let mounted: ReturnType<typeof mount> | null = null;

afterEach(() => {
  mounted?.unmount();
  mounted = null;
  delete window.__SORVANTA__;
  vi.useRealTimers();
});

async function mountApp() {
  const pinia = createPinia();
  setActivePinia(pinia);
  mounted = mount(App, { global: { plugins: [pinia, messageCatalog.i18n] }, attachTo: document.body });
  await flushPromises();
  return mounted;
}

// Views are loaded on first display; wait until the one asked for is there.
async function shown(page: ReturnType<typeof mount>, selector: string) {
  await vi.waitFor(() => page.get(selector), { timeout: 5000 });
  await flushPromises();
  return page.get(selector);
}

describe('the root view', () => {
  it('in a plain browser calls nothing and shows the web preview as the tool error', async () => {
    const page = await mountApp();
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    expect((await shown(page, '[data-detail="ffmpeg"]')).text()).toBe('Vista previa web: el backend nativo no está disponible.');
    expect(page.get('.toolbar-title').text()).toBe('Configuración');
  });

  it('the settings view shows the version and build hash the program answers', async () => {
    const host = installFakeHost({
      get_build_info: () => ({ version: '0.1.2', buildHash: '0f3df78', timestamp: 't', gitDirty: false }),
      get_app_setting: () => null,
      get_ffmpeg_custom_path: () => ({ ffmpegPath: null, ffprobePath: null }),
    });
    const page = await mountApp();
    await page.get('.sidebar-entry[data-view="settings"]').trigger('click');
    await shown(page, '.about-version');
    await vi.waitFor(() => expect(page.get('.about-version').text()).toBe('Sorvanta v0.1.2 (0f3df78)'));
    expect(host.callsOf('get_build_info')).toHaveLength(1);
    expect(page.get('.about-version').text()).toBe('Sorvanta v0.1.2 (0f3df78)');
  });
});
