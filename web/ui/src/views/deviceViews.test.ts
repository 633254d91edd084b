import { mount, flushPromises } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost } from '../testing/fakeHost';
import type { ConvertedTrack } from '../types/library';
import { formatSyncSize } from '../utils/formatBytes';

// The views read page-wide module state: every test loads the modules afresh.
let host: FakeHost;

async function load() {
  const { messageCatalog, setLanguage } = await import('../i18n');
  await setLanguage('es');
  const pinia = createPinia();
  setActivePinia(pinia);
  const [{ useConversion }, { useDevices }, { useSyncSession }, { useDeviceTransfer }, { useDeviceLibrary }] =
    await Promise.all([
      import('../composables/useConversion'),
      import('../composables/useDevices'),
      import('../composables/useSyncSession'),
      import('../composables/useDeviceTransfer'),
      import('../composables/useDeviceLibrary'),
    ]);
  const modules = {
    conversion: useConversion(),
    devices: useDevices(),
    sync: useSyncSession(),
    transfer: useDeviceTransfer(),
    library: useDeviceLibrary(),
  };
  const plugins = [messageCatalog.i18n, pinia];
  return {
    ...modules,
    async mountSync() {
      const SyncView = (await import('./SyncView.vue')).default;
      return mount(SyncView, { attachTo: document.body, global: { plugins } });
    },
    async mountPhoneLibrary(props: Record<string, unknown> = {}) {
      const DeviceLibraryPanel = (await import('./DeviceLibraryPanel.vue')).default;
      return mount(DeviceLibraryPanel, { attachTo: document.body, global: { plugins }, props });
    },
  };
}

const KB = 1024;
function convertedRecord(id: string, title: string, artist: string, fileSizeBytes: number): ConvertedTrack {
  return {
    id, title, artist, album: null, durationSeconds: 2, codec: 'aac-lc', bitrateKbps: 128, sourcePath: `/m/${id}.mp3`,
    outputPath: `/c/${id}.m4a`, fileName: `${id}.m4a`, fileSizeBytes, sha256: '0'.repeat(64), year: null, genre: null, genres: null,
  };
}
const converted = [
  convertedRecord('a', 'Alba', 'Ana', 600 * KB),
  convertedRecord('b', 'Brisa', 'Bea', 700 * KB),
  convertedRecord('c', 'Cielo', 'Caro', 800 * KB),
];
const phone = { id: 'u1', name: 'Mi iPhone', kind: 'device', platform: 'iOS' };
const usbSession = {
  id: 'sync_1_1',
  deviceId: 'u1',
  state: 'connected',
  selectedTransport: { kind: 'usb', label: 'USB', address: null, score: 100, protocolVersion: 2 },
  candidates: [],
  createdAt: 1,
};

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  host = installFakeHost({ get_app_setting: () => null, set_app_setting: () => null });
});
afterEach(() => {
  delete window.__SORVANTA__;
  document.body.innerHTML = '';
});

const text = (wrapper: { find: (s: string) => { text: () => string } }, selector: string) => wrapper.find(selector).text();

describe('the sync view', () => {
  it('tests the connection: lists the devices, searches, then shows the plan of the selected tracks', async () => {
    const m = await load();
    m.conversion.convertedTracks.value = converted;
    m.conversion.selectedConvertedIds.value = ['a', 'b', 'c'];
    const begun = deferred();
    host.handle('list_ios_devices', () => [phone]);
    host.handle('begin_sync_session', () => begun.promise);
    host.handle('sync_session_snapshot', () => ({ trackIds: ['b', 'z'], transport: 'usb', protocolVersion: 2 }));
    const wrapper = await m.mountSync();
    expect(text(wrapper, '.sync-title')).toBe('Listo para buscar');
    expect(wrapper.find('.sync-status').classes()).toContain('sync-status--idle');
    expect(wrapper.findAll('.sync-select option').map((o) => o.text())).toEqual(['Ningún iPhone detectado']);

    await wrapper.find('[data-action="test-connection"]').trigger('click');
    await flushPromises();
    expect(text(wrapper, '.sync-title')).toBe('Buscando iPhone');
    const probe = wrapper.find('[data-action="test-connection"]');
    expect([probe.text(), probe.attributes('disabled')]).toEqual(['Buscando…', '']);
    expect(wrapper.findAll('.sync-select option').map((o) => o.text())).toEqual(['Ningún iPhone detectado', 'Mi iPhone']);
    expect(host.callsOf('begin_sync_session')).toEqual([{ request: { deviceId: 'u1', kind: 'device', phoneIp: null } }]);

    begun.resolve(usbSession);
    await flushPromises();
    expect(wrapper.find('.sync-status').classes()).toContain('sync-status--connected');
    expect(text(wrapper, '.sync-title')).toBe('Conectado por USB');
    expect(text(wrapper, '.sync-detail')).toBe('Se consultó la biblioteca y se conservará este transporte durante la sesión.');
    expect(text(wrapper, '.sync-plan .sync-card-title')).toBe('Cambios preparados');
    expect(text(wrapper, '.sync-transport')).toBe('USB');
    const figures = wrapper.findAll('.sync-figure').map((f) => [f.find('.sync-figure-value').text(), f.find('.sync-figure-label').text()]);
    expect(figures).toEqual([['2', 'Se enviarán'], ['0', 'Metadatos'], ['0', 'Listas'], ['1', 'Sin cambios']]);
    expect(text(wrapper, '.sync-note')).toBe('1.4 MB · La sincronización es aditiva y nunca borra canciones automáticamente.');
    expect(text(wrapper, '[data-action="sync"]')).toBe('Sincronizar 2 canciones');
    expect(wrapper.find('[data-action="sync"]').attributes('disabled')).toBeUndefined();
  });

  it.each([
    ['idle', '', 'Listo para buscar', 'Abre Sorvanta en el iPhone y mantenlo desbloqueado durante la conexión.', '.sync-idle'],
    ['searching', '', 'Buscando iPhone', 'Abre Sorvanta en el iPhone y mantenlo desbloqueado durante la conexión.', null],
    ['manual', 'No se detectó un iPhone. Puedes usar la copia manual.', 'Copia manual disponible', 'No se detectó un iPhone. Puedes usar la copia manual.', '.sync-manual'],
    ['error', 'tunnel closed', 'No se pudo conectar automáticamente', 'tunnel closed', '.sync-manual'],
    ['connected', '', 'Conectado por Copia manual', 'Se consultó la biblioteca y se conservará este transporte durante la sesión.', '.sync-plan'],
  ] as const)('in state %s reads its title, detail line and card', async (state, error, title, detail, card) => {
    const m = await load();
    m.sync.state.value = state;
    m.sync.errorMessage.value = error;
    const wrapper = await m.mountSync();
    expect(wrapper.find('.sync-status').classes()).toContain(`sync-status--${state}`);
    expect(text(wrapper, '.sync-title')).toBe(title);
    expect(text(wrapper, '.sync-detail')).toBe(detail);
    const cards = ['.sync-plan', '.sync-manual', '.sync-idle'].filter((c) => wrapper.find(c).exists());
    expect(cards).toEqual(card ? [card] : []);
  });

  it('the manual card exports only with a selection and says so while exporting', async () => {
    const m = await load();
    m.conversion.convertedTracks.value = converted;
    m.sync.state.value = 'manual';
    const wrapper = await m.mountSync();
    expect(text(wrapper, '.sync-manual .sync-card-title')).toBe('Exportar para copia manual');
    expect(wrapper.findAll('.sync-steps li').map((li) => li.text())).toEqual([
      'Conecta el iPhone por cable.',
      'Abre Dispositivos Apple → iPhone → Archivos → Sorvanta.',
      'Añade el archivo exportado y abre Sorvanta en el iPhone.',
    ]);
    const exportButtons = () => wrapper.findAll('.sync-manual button');
    expect(exportButtons().map((b) => [b.text(), b.attributes('disabled')])).toEqual([
      ['Exportar paquete Sorvanta', ''],
      ['Exportar canciones compatibles', ''],
    ]);
    m.conversion.selectedConvertedIds.value = ['a'];
    const folder = deferred();
    host.handle('create_manual_export', () => folder.promise);
    host.dialogAnswers.push('/out');
    await wrapper.vm.$nextTick();
    expect(exportButtons().map((b) => b.attributes('disabled'))).toEqual([undefined, undefined]);
    await exportButtons()[0]!.trigger('click');
    await flushPromises();
    expect(exportButtons().map((b) => [b.text(), b.attributes('disabled')])).toEqual([
      ['Exportando…', ''],
      ['Exportar canciones compatibles', ''],
    ]);
    folder.resolve({ outputPath: '/out/Sorvanta-1.svtexport', trackCount: 1, totalBytes: 600 * KB });
    await flushPromises();
    expect(text(wrapper, '.sync-manual button')).toBe('Exportar paquete Sorvanta');
  });

  it('keeps the sync button off with nothing to send and says so while sending', async () => {
    const m = await load();
    m.conversion.convertedTracks.value = converted;
    m.sync.state.value = 'connected';
    const wrapper = await m.mountSync();
    const sync = () => wrapper.find('[data-action="sync"]');
    expect([sync().text(), sync().attributes('disabled')]).toEqual(['Sincronizar 0 canciones', '']);
    expect(text(wrapper, '.sync-note')).toBe('0 B · La sincronización es aditiva y nunca borra canciones automáticamente.');
    m.transfer.isTransferring.value = true;
    await wrapper.vm.$nextTick();
    expect([sync().text(), sync().attributes('disabled')]).toEqual(['Sincronizando…', '']);
    expect(wrapper.find('[data-action="refresh-plan"]').attributes('disabled')).toBe('');
    expect(wrapper.find('.sync-select').attributes('disabled')).toBe('');
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 2, '5.0 MB'],
    [1024 ** 3 - 1, '1024.0 MB'],
    [1024 ** 3, '1.00 GB'],
    [2.345 * 1024 ** 3, '2.35 GB'],
  ])('sizes %i bytes as %s', (bytes, shown) => {
    expect(formatSyncSize(bytes)).toBe(shown);
  });
});

describe('the phone-library view', () => {
  it.each([
    [0, false, 'Enviar (0)', 'Convierte canciones primero en la biblioteca', true],
    [3, false, 'Enviar (3)', 'Enviar 3 canciones al iPhone', false],
    [3, true, 'Enviando…', 'Enviar 3 canciones al iPhone', true],
  ])('with %i selected and sending %s shows %s, titled %s', async (count, sending, label, title, disabled) => {
    const m = await load();
    const wrapper = await m.mountPhoneLibrary({ convertedCount: count, isTransferring: sending });
    const send = wrapper.find('[data-action="send"]');
    expect([send.text(), send.attributes('title'), send.attributes('disabled') !== undefined]).toEqual([label, title, disabled]);
    await send.trigger('click');
    expect(wrapper.emitted('transfer')?.length ?? 0).toBe(disabled ? 0 : 1);
  });

  it('lists the phone tracks on refresh, and deletes one after asking', async () => {
    const m = await load();
    m.devices.devices.value = [phone];
    m.devices.selectedDeviceId.value = 'u1';
    let library = [
      { id: 't1', title: 'Uno', artist: 'Ana' },
      { id: 't2', title: '', artist: '' },
    ];
    host.handle('get_device_library', () => library);
    const removed = deferred();
    host.handle('delete_device_track', async ({ trackId }) => {
      await removed.promise;
      library = library.filter((t) => t.id !== trackId);
      return null;
    });
    const wrapper = await m.mountPhoneLibrary({ convertedCount: 1 });
    expect(text(wrapper, '.device-head .eyebrow')).toBe('iPhone');
    expect(text(wrapper, '.device-title')).toBe('Biblioteca del iPhone');
    expect(wrapper.find('.device-count').exists()).toBe(false);
    expect(text(wrapper, '.device-empty')).toContain('Conecta el iPhone y pulsa Actualizar');
    expect(host.callsOf('get_device_library')).toEqual([]);

    await wrapper.find('.device-toolbar [data-action="refresh"]').trigger('click');
    await flushPromises();
    expect(host.callsOf('get_device_library')).toEqual([{ kind: 'device', phoneIp: null }]);
    expect(text(wrapper, '.device-count')).toBe('2 canciones');
    const rows = () => wrapper.findAll('.device-row').map((r) => [r.find('.device-row-title').text(), r.find('.device-row-artist').text()]);
    expect(rows()).toEqual([['Uno', 'Ana'], ['Sin título', 'Artista desconocido']]);

    const asked: string[] = [];
    vi.stubGlobal('confirm', (question: string) => (asked.push(question), asked.length > 1));
    await wrapper.findAll('.device-delete')[1]!.trigger('click');
    expect(host.callsOf('delete_device_track')).toEqual([]);
    await wrapper.findAll('.device-delete')[1]!.trigger('click');
    expect(asked).toEqual(['¿Eliminar "Sin título" del iPhone?', '¿Eliminar "Sin título" del iPhone?']);
    await flushPromises();
    expect(host.callsOf('delete_device_track')).toEqual([{ kind: 'device', phoneIp: null, trackId: 't2' }]);
    expect(wrapper.findAll('.device-delete').map((b) => b.attributes('disabled'))).toEqual(['', '']);
    expect(wrapper.findAll('.device-row')[1]!.find('.device-spinner').exists()).toBe(true);
    expect(wrapper.findAll('.device-row')[0]!.find('.device-spinner').exists()).toBe(false);
    removed.resolve(null);
    await flushPromises();
    expect(rows()).toEqual([['Uno', 'Ana']]);
  });

  it('shows an error before the loading and the list, with a retry', async () => {
    const m = await load();
    m.devices.devices.value = [phone];
    m.devices.selectedDeviceId.value = 'u1';
    m.library.deviceTracks.value = [{ id: 't1', title: 'Uno', artist: 'Ana' }];
    m.library.deviceLibraryError.value = 'Connection refused (os error 111)';
    m.library.isLoadingDeviceTracks.value = true;
    const wrapper = await m.mountPhoneLibrary();
    expect(wrapper.find('.device-error').text()).toBe('No se pudo conectar con el iPhoneConnection refused (os error 111)Reintentar');
    expect(wrapper.find('.device-list').exists()).toBe(false);
    const refresh = wrapper.find('.device-toolbar [data-action="refresh"]');
    expect([refresh.text(), refresh.attributes('disabled'), refresh.find('.device-spinner').exists()]).toEqual(['Cargando…', '', true]);

    m.library.deviceLibraryError.value = null;
    await wrapper.vm.$nextTick();
    expect(wrapper.find('.device-loading').text()).toBe('Cargando…');
    m.library.isLoadingDeviceTracks.value = false;
    await wrapper.vm.$nextTick();
    expect(wrapper.findAll('.device-row')).toHaveLength(1);

    host.handle('get_device_library', () => {
      throw 'No se pudo conectar';
    });
    m.library.deviceLibraryError.value = 'x';
    await wrapper.vm.$nextTick();
    await wrapper.find('[data-action="retry"]').trigger('click');
    await flushPromises();
    expect(wrapper.find('.device-error .device-state-text').text()).toBe('No se pudo conectar');
  });
});
