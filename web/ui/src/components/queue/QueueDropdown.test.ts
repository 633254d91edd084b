import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import { track } from '../../testing/fixtures';
import { announceDropdown, DROPDOWN_OPENED } from '../../utils/dropdown';
import QueueDropdown from './QueueDropdown.vue';

const presets = [
  { id: 'aac-lc-128', name: 'AAC-LC calidad', codec: 'aac-lc', bitrateKbps: 128, ffmpegArgs: [], outputExt: 'm4a', iosCompatible: true },
  { id: 'flac', name: 'FLAC sin pérdida', codec: 'flac', bitrateKbps: 0, ffmpegArgs: [], outputExt: 'flac', iosCompatible: true },
];
const queued = [
  track('a', { title: 'Uno', fileSizeBytes: 1023 }),
  track('b', { title: 'Dos', fileSizeBytes: 1536 }),
  track('c', { title: 'Tres', fileSizeBytes: 1048576 }),
];

let wrapper: VueWrapper | null = null;

async function openWith(props: Record<string, unknown>) {
  wrapper = mount(QueueDropdown, { props: { presets, selectedPresetId: 'aac-lc-128', ...props }, attachTo: document.body, global: { plugins: [messageCatalog.i18n] } });
  await wrapper.find('.header-action').trigger('click');
  return wrapper;
}

const texts = (w: VueWrapper, selector: string) => w.findAll(selector).map((e) => e.text());

beforeAll(() => setLanguage('es'));
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
});

describe('the queue drop-down', () => {
  it('lists the queue with positions, sizes and remove buttons, the estimate, the presets and the convert button', async () => {
    const w = await openWith({ conversionQueueTracks: queued, conversionQueueTotal: 3, queueEstimatedSize: 1050135 });
    expect(w.find('.header-badge').text()).toBe('3');
    expect(w.find('.queue-title').text()).toBe('Cola de conversión');
    expect(w.find('.queue-subtitle').text()).toBe('Canciones pendientes de convertir');
    expect(w.find('.queue-count').text()).toBe('3');
    expect(w.find('.queue-progress').exists()).toBe(false);
    expect(texts(w, '.queue-mark')).toEqual(['1', '2', '3']);
    expect(texts(w, '.queue-track-title')).toEqual(['Uno', 'Dos', 'Tres']);
    expect(texts(w, '.queue-track-size')).toEqual(['1023 B', '1.5 KB', '1.0 MB']);
    expect(w.find('.queue-estimate').text()).toBe('~1.0 MB estimado');
    expect(texts(w, '.preset-select option')).toEqual(['AAC-LC calidad', 'FLAC sin pérdida']);
    expect(w.find('.convert-button').text()).toBe('Convertir selección (3)');

    await w.findAll('.queue-remove')[1].trigger('click');
    await w.find('.preset-select').setValue('flac');
    await w.find('.convert-button').trigger('click');
    expect(w.emitted('removeFromQueue')).toEqual([['b']]);
    expect(w.emitted('selectPreset')).toEqual([['flac']]);
    expect(w.emitted('convertQueue')).toHaveLength(1);
  });

  it('shows the batch: the bar, "k / n", done marks, the current row, a cancel button and locked controls', async () => {
    const w = await openWith({ conversionQueueTracks: queued, conversionQueueTotal: 3, isConverting: true, conversionIndex: 2 });
    expect(w.find('.progress-text').text()).toBe('2 / 3');
    expect(w.find('.progress-fill').attributes('style')).toContain('width: 66.6');
    const rows = w.findAll('.queue-row');
    expect(rows.map((r) => r.classes().filter((c) => c !== 'queue-row'))).toEqual([['converting'], ['converting', 'current'], []]);
    expect(texts(w, '.queue-done')).toEqual(['✓', '✓']);
    expect(w.findAll('.queue-remove')).toHaveLength(1);
    expect(w.find('.convert-button').text()).toBe('2/3');
    expect(w.find('.convert-button').attributes('disabled')).toBeDefined();
    expect(w.find('.preset-select').attributes('disabled')).toBeDefined();
    await w.find('.queue-progress .cancel').trigger('click');
    expect(w.find('.queue-progress .cancel').text()).toBe('Cancelar');
    expect(w.emitted('cancelConversion')).toHaveLength(1);
  });

  it.each([
    ['converted files left', 3, ['.queue-clear'], ['.queue-empty', '.queue-list', '.queue-foot', '.queue-estimate']],
    ['nothing at all', 0, ['.queue-empty'], ['.queue-clear', '.queue-list', '.queue-foot', '.header-badge']],
  ])('with an empty queue and %s', async (_name, convertedCount, shown, hidden) => {
    const w = await openWith({ conversionQueueTracks: [], convertedCount });
    for (const selector of shown) expect(w.find(selector).exists()).toBe(true);
    for (const selector of hidden) expect(w.find(selector).exists()).toBe(false);
    if (convertedCount > 0) {
      await w.find('.queue-clear .btn').trigger('click');
      expect(w.find('.queue-clear .btn').text()).toBe('Limpiar');
      expect(w.emitted('clearQueue')).toHaveLength(1);
    } else {
      expect(w.find('.empty-title').text()).toBe('La cola está vacía');
      expect(w.find('.empty-hint').text()).toBe('Añade canciones desde la biblioteca para convertirlas.');
    }
  });

  it('keeps the bar empty with no total', async () => {
    const w = await openWith({ conversionQueueTracks: [], isConverting: true, conversionIndex: 0, conversionQueueTotal: 0 });
    expect(w.find('.progress-fill').attributes('style')).toContain('width: 0%');
    expect(w.find('.progress-text').text()).toBe('0 / 0');
  });

  it('announces itself and closes for another drop-down, a click outside and Escape, but not for a click inside', async () => {
    const heard: unknown[] = [];
    const listener = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener(DROPDOWN_OPENED, listener);
    const w = await openWith({ conversionQueueTracks: queued, conversionQueueTotal: 3 });
    window.removeEventListener(DROPDOWN_OPENED, listener);
    expect(heard).toEqual(['queue']);
    const isOpen = () => w.find('.dropdown-panel').exists();
    expect(isOpen()).toBe(true);

    const closers: [string, () => void][] = [
      ['another drop-down', () => announceDropdown('transfer')],
      ['a click outside', () => document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }))],
      ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ];
    for (const [name, close] of closers) {
      if (!isOpen()) await w.find('.header-action').trigger('click');
      await w.find('.queue-row').trigger('click');
      announceDropdown('queue');
      await w.vm.$nextTick();
      expect([name, isOpen()]).toEqual([name, true]);
      close();
      await w.vm.$nextTick();
      expect([name, isOpen()]).toEqual([name, false]);
    }
  });
});
