import { mount } from '@vue/test-utils';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import TransferDropdown from './TransferDropdown.vue';

beforeAll(async () => {
  await setLanguage('es');
});
afterEach(() => {
  document.body.innerHTML = '';
});

const converted = [
  { id: 'a', title: 'Alba', artist: 'Ana', codec: 'aac-lc', fileSizeBytes: 2048 },
  { id: 'b', title: 'Brisa', artist: null, codec: 'flac', fileSizeBytes: 1536 },
  { id: 'c', title: 'Cielo', artist: 'Caro', codec: 'opus', fileSizeBytes: 3 * 1024 * 1024 },
];
const twoDevices = [
  { id: 'u1', name: 'Mi iPhone', kind: 'device' },
  { id: 's1', name: 'iPhone 16 (Sim)', kind: 'simulator' },
];

async function openDropdown(props: Record<string, unknown> = {}) {
  const wrapper = mount(TransferDropdown, {
    attachTo: document.body,
    global: { plugins: [messageCatalog.i18n] },
    props,
  });
  await wrapper.find('.transfer-dropdown > .header-action').trigger('click');
  return wrapper;
}

const panelText = (wrapper: Awaited<ReturnType<typeof openDropdown>>, selector: string) =>
  wrapper.findAll(`.dropdown-panel ${selector}`).map((e) => e.text());

describe('the device drop-down', () => {
  it('offers only the manual export when no device is listed', async () => {
    const wrapper = await openDropdown({ convertedTracksForTransfer: converted, selectedConvertedIds: ['a'] });
    expect(panelText(wrapper, '.transfer-device-count')).toEqual(['Sin dispositivos']);
    expect(panelText(wrapper, '.transfer-none-title')).toEqual(['No hay dispositivos conectados']);
    expect(panelText(wrapper, '.transfer-none-hint')).toEqual(['Conecta un iPhone por USB o arranca el simulador.']);
    const buttons = wrapper.findAll('.dropdown-panel button');
    expect(buttons.map((b) => b.text())).toEqual(['Exportar para copia manual']);
    expect(wrapper.findAll('.transfer-row')).toHaveLength(0);
    await buttons[0]!.trigger('click');
    expect(wrapper.emitted('exportManual')).toHaveLength(1);
  });

  it.each([
    ['nothing selected', { selectedConvertedIds: [] }, true],
    ['an export running', { selectedConvertedIds: ['a'], isExporting: true }, true],
    ['a selection', { selectedConvertedIds: ['a'] }, false],
  ])('without devices, the manual export with %s is disabled: %s', async (_case, props, disabled) => {
    const wrapper = await openDropdown({ convertedTracksForTransfer: converted, ...props });
    expect(wrapper.find('[data-action="export-manual"]').attributes('disabled') !== undefined).toBe(disabled);
  });

  it('lists the devices, the converted tracks with the ones on the phone marked, and the selection size', async () => {
    const wrapper = await openDropdown({
      devices: twoDevices,
      selectedDeviceId: 's1',
      convertedTracksForTransfer: converted,
      selectedConvertedIds: ['a', 'b'],
      deviceLibraryIds: new Set(['b']),
    });
    expect(wrapper.find('.transfer-dropdown .header-badge').text()).toBe('2');
    expect(panelText(wrapper, '.transfer-device-count')).toEqual(['2 dispositivos']);
    expect(panelText(wrapper, '.transfer-device option')).toEqual(['iPhone · Mi iPhone', 'Mac · iPhone 16 (Sim)']);
    expect((wrapper.find('.transfer-device').element as HTMLSelectElement).value).toBe('s1');
    expect(panelText(wrapper, '.transfer-hint')).toEqual(['⌚ El Apple Watch recibe la música desde el iPhone.']);
    expect(panelText(wrapper, '.transfer-selection')[0]).toBe('2 canciones seleccionadas~3.5 KB');

    const rows = wrapper.findAll('.transfer-row');
    expect(rows.map((r) => r.classes().includes('on-device'))).toEqual([false, true, false]);
    expect(rows.map((r) => r.find('.transfer-row-meta').text())).toEqual(['AAC-LC · 2.0 KB', 'FLAC · 1.5 KB', 'OPUS · 3.0 MB']);
    expect(rows[0]!.find('.transfer-row-artist').text()).toBe('Ana');
    expect(rows[1]!.find('.transfer-row-artist').exists()).toBe(false);
    const badge = rows[1]!.find('.transfer-on-device');
    expect([badge.text(), badge.attributes('title')]).toEqual(['✓', 'En el iPhone']);
    expect(wrapper.findAll('.transfer-on-device')).toHaveLength(1);

    await rows[2]!.trigger('click');
    expect(wrapper.emitted('toggleSelection')).toEqual([['c']]);
    await wrapper.find('.transfer-device').setValue('u1');
    expect(wrapper.emitted('selectDevice')).toEqual([['u1']]);
    expect(panelText(wrapper, '[data-action="send"]')).toEqual(['Enviar (2)']);
    expect(panelText(wrapper, '[data-action="patch"]')).toEqual(['Actualizar metadata (2)']);
    expect(panelText(wrapper, '[data-action="delete-device"]')).toEqual(['Eliminar (2)']);
    expect(wrapper.find('.transfer-empty').exists()).toBe(false);
  });

  it('with no selection shows the hint and keeps the selection-bound actions off', async () => {
    const wrapper = await openDropdown({ devices: twoDevices.slice(0, 1), convertedTracksForTransfer: converted });
    expect(panelText(wrapper, '.transfer-device-count')).toEqual(['1 dispositivo']);
    expect(panelText(wrapper, '.transfer-empty')).toEqual(['Convierte canciones para poder enviarlas.']);
    expect(wrapper.find('.transfer-dropdown .header-badge').exists()).toBe(false);
    for (const action of ['send', 'export-manual', 'export-compatible', 'delete-converted']) {
      expect(wrapper.find(`[data-action="${action}"]`).attributes('disabled'), action).toBeDefined();
    }
    expect(wrapper.find('[data-action="patch"]').exists()).toBe(false);
    expect(wrapper.find('[data-action="delete-device"]').exists()).toBe(false);
  });

  it('while sending shows the progress, the label and the cancel button, and the busy texts', async () => {
    const wrapper = await openDropdown({
      devices: twoDevices,
      convertedTracksForTransfer: converted,
      selectedConvertedIds: ['a', 'b', 'c'],
      isTransferring: true,
      isPatchTransferring: true,
      isDeleting: true,
      isQueryingDevice: true,
      transferIndex: 1,
      transferTotal: 3,
      transferProgressLabel: 'Enviando 2/3',
    });
    expect(panelText(wrapper, '.transfer-progress-text')).toEqual(['2 / 3']);
    const send = wrapper.find('[data-action="send"]');
    expect([send.text(), send.attributes('disabled')]).toEqual(['Enviando 2/3', '']);
    expect(wrapper.find('[data-action="delete-converted"]').attributes('disabled')).toBeDefined();
    expect(wrapper.find('[data-action="export-manual"]').attributes('disabled')).toBeUndefined();
    const query = wrapper.find('[data-action="query"]');
    expect([query.text(), query.attributes('disabled'), query.attributes('title')]).toEqual(['…', '', 'Leer la biblioteca del iPhone']);
    const patch = wrapper.find('[data-action="patch"]');
    expect([patch.text(), patch.attributes('disabled'), patch.attributes('title')]).toEqual(['Actualizando…', '', undefined]);
    const del = wrapper.find('[data-action="delete-device"]');
    expect([del.text(), del.attributes('title')]).toEqual(['Eliminando…', 'Eliminar del iPhone las canciones seleccionadas']);
    await wrapper.find('[data-action="cancel"]').trigger('click');
    expect(wrapper.emitted('cancelTransfer')).toHaveLength(1);
  });

  it('the last package shows as k of k, not past the total', async () => {
    const wrapper = await openDropdown({
      devices: twoDevices,
      convertedTracksForTransfer: converted,
      selectedConvertedIds: ['a'],
      isTransferring: true,
      transferIndex: 3,
      transferTotal: 3,
    });
    expect(panelText(wrapper, '.transfer-progress-text')).toEqual(['3 / 3']);
  });

  it('sends each request by its name', async () => {
    const wrapper = await openDropdown({ devices: twoDevices, convertedTracksForTransfer: converted, selectedConvertedIds: ['a'] });
    const table: [string, string][] = [
      ['select-all', 'selectAll'],
      ['clear-selection', 'clearSelection'],
      ['query', 'queryDevice'],
      ['send', 'transfer'],
      ['export-manual', 'exportManual'],
      ['export-compatible', 'exportCompatible'],
      ['delete-converted', 'deleteSelectedConverted'],
      ['patch', 'transferPatch'],
      ['delete-device', 'deleteFromDevice'],
    ];
    for (const [action] of table) await wrapper.find(`[data-action="${action}"]`).trigger('click');
    for (const [action, event] of table) expect(wrapper.emitted(event), action).toHaveLength(1);
  });

  it('renders a long list windowed, with spacers for the rows out of sight', async () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({ id: `t${i}`, title: `T ${i}`, codec: 'aac-lc', fileSizeBytes: 1 }));
    const wrapper = await openDropdown({ devices: twoDevices, convertedTracksForTransfer: many });
    const rows = wrapper.findAll('.transfer-row');
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(100);
    expect(rows[0]!.attributes('data-id')).toBe('t0');
    const spacer = wrapper.findAll('.transfer-list > li[aria-hidden="true"]');
    expect(spacer.map((s) => parseInt(s.attributes('style')!.replace(/\D/g, ''), 10))).toEqual([(5000 - rows.length) * 52]);
  });

  it('announces itself and closes on another drop-down, a click outside and Escape, not on a click inside', async () => {
    const announced: unknown[] = [];
    window.addEventListener('dropdown-opened', (e) => announced.push((e as CustomEvent).detail));
    const wrapper = await openDropdown({ devices: twoDevices, convertedTracksForTransfer: converted });
    expect(announced).toEqual(['transfer']);
    const isOpen = () => wrapper.find('.dropdown-panel').exists();
    const reopen = async () => {
      await wrapper.find('.transfer-dropdown > .header-action').trigger('click');
      expect(isOpen()).toBe(true);
    };

    await wrapper.find('.transfer-row').trigger('click');
    expect(isOpen()).toBe(true);

    window.dispatchEvent(new CustomEvent('dropdown-opened', { detail: 'queue' }));
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(false);

    await reopen();
    document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(false);

    await reopen();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await wrapper.vm.$nextTick();
    expect(isOpen()).toBe(false);
  });
});
