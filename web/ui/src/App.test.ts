import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from './App.vue';
import { messageCatalog, setLanguage } from './i18n';
import type { SorvantaHost } from './shell';

beforeAll(() => setLanguage('es'));

afterEach(() => {
  delete window.__SORVANTA__;
});

function withHost(invoke: (cmd: string, args?: unknown) => Promise<unknown>) {
  const host = { invoke: vi.fn(invoke) };
  window.__SORVANTA__ = host as unknown as SorvantaHost;
  return host;
}

async function mountPage() {
  const wrapper = mount(App, { global: { plugins: [messageCatalog.i18n] } });
  await flushPromises();
  return wrapper;
}

describe('the first page', () => {
  it('shows the product name and the build the program answers', async () => {
    const host = withHost(async () => ({
      version: '0.1.2',
      buildHash: '0f3df78',
      timestamp: '2026-12-16T07:00:00.000Z',
      gitDirty: true,
    }));
    const page = await mountPage();
    expect(host.invoke).toHaveBeenCalledExactlyOnceWith('get_build_info', {});
    expect(page.get('.app-name').text()).toBe('Sorvanta');
    expect(page.get('.build-info').text()).toBe('Sorvanta v0.1.2 (0f3df78)');
    expect(page.get('.build-info').attributes('data-git-dirty')).toBe('true');
    expect(page.get('.build-time time').attributes('datetime')).toBe('2026-12-16T07:00:00.000Z');
    expect(page.find('.preview-note').exists()).toBe(false);
  });

  it('shows the error text of a failed call', async () => {
    withHost(async () => Promise.reject('Command get_build_info not allowed by ACL'));
    const page = await mountPage();
    expect(page.get('.build-error').text()).toBe('Command get_build_info not allowed by ACL');
    expect(page.find('.build-info').exists()).toBe(false);
  });

  it('in a plain browser calls nothing and says it is a web preview', async () => {
    const page = await mountPage();
    expect(page.get('.app-name').text()).toBe('Sorvanta');
    expect(page.get('.preview-note').text()).toBe('Vista previa web: el backend nativo no está disponible.');
    expect(page.find('.build-info').exists()).toBe(false);
  });
});
