import { mount } from '@vue/test-utils';
import { beforeAll, describe, expect, it } from 'vitest';
import { messageCatalog, setLanguage } from '../../i18n';
import type { FolderScanResult, TrackWithMetadata } from '../../types/library';
import ImportModal from './ImportModal.vue';

beforeAll(() => setLanguage('es'));

const scan: FolderScanResult = {
  files: [{ path: '/m/a.mp3', fileName: 'a.mp3', extension: 'mp3', fileSizeBytes: 10 }],
  folders: [{ path: '/m', folderName: 'm', trackCount: 1 }],
  totalTracks: 1,
};
const imported: TrackWithMetadata[] = Array.from({ length: 3000 }, (_, i) => ({
  id: `track_${i}`, path: `/m/${i}.mp3`, fileName: `${i}.mp3`, extension: 'mp3', fileSizeBytes: 2048,
  title: `Song ${i}`, artist: 'Ana', album: i === 0 ? 'Disco' : null, duration: 1, sha256: 'x',
}));

function mountModal(props: Record<string, unknown>) {
  return mount(ImportModal, {
    global: { plugins: [messageCatalog.i18n] },
    props: { isOpen: true, scanPhase: 'done', metadataPhase: 'idle', folderScanResult: scan,
      tracksWithMetadata: [], metadataProgress: { current: 0, total: 0 }, ...props },
  });
}

describe('the import dialog', () => {
  it('after the scan offers the folders, cancel and import; a backdrop click asks to close', async () => {
    const wrapper = mountModal({});
    expect(wrapper.find('.folder-name').text()).toBe('m');
    expect(wrapper.find('.close').exists()).toBe(false);
    const [cancel, start] = wrapper.findAll('.import-foot .btn');
    await cancel.trigger('click');
    await start.trigger('click');
    await wrapper.find('.import-modal').trigger('click');
    expect(wrapper.emitted('close')).toBeUndefined();
    await wrapper.find('.import-backdrop').trigger('click');
    expect(Object.keys(wrapper.emitted()).filter((k) => ['cancel', 'startImport', 'close'].includes(k))).toEqual([
      'cancel', 'startImport', 'close',
    ]);
  });

  it('while importing fills the bar to the progress and offers only cancel', () => {
    const wrapper = mountModal({ metadataPhase: 'processing', metadataProgress: { current: 3, total: 12 } });
    expect(wrapper.find('.progress-fill').attributes('style')).toContain('width: 25%');
    expect(wrapper.find('.close').exists()).toBe(false);
    expect(wrapper.findAll('.import-foot .btn')).toHaveLength(1);
  });

  it('when done lists the imported files windowed with their lines, and offers closing', async () => {
    const wrapper = mountModal({ metadataPhase: 'done', tracksWithMetadata: imported,
      metadataProgress: { current: 3000, total: 3000 }, coverArtCache: { track_1: 'data:image/jpeg;base64,AA' } });
    const rows = wrapper.findAll('.file');
    expect(rows.length).toBeGreaterThan(5);
    expect(rows.length).toBeLessThan(100);
    expect(rows[0].find('.file-meta').text()).toBe('Ana · Disco');
    expect(rows[1].find('.file-meta').text()).toBe('Ana');
    expect(rows[0].find('.file-size').text()).toBe('2.0 KB');
    expect(rows[1].find('img').attributes('src')).toBe('data:image/jpeg;base64,AA');
    expect(rows[0].find('.file-cover').text()).toBe('♪');
    await wrapper.find('.close').trigger('click');
    await wrapper.find('.import-foot .btn').trigger('click');
    expect(wrapper.emitted('close')).toHaveLength(2);
  });

  it('shows nothing while closed and no title while the scan runs', () => {
    expect(mountModal({ isOpen: false }).find('.import-modal').exists()).toBe(false);
    const scanning = mountModal({ scanPhase: 'scanning', folderScanResult: null });
    expect(scanning.find('.import-title').text()).toBe('');
  });
});
