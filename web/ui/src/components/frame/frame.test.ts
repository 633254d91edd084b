import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { messageCatalog, setLanguage } from '../../i18n';
import { formatTime } from '../../utils/time';
import AppToolbar from './AppToolbar.vue';
import AppHeader from './AppHeader.vue';
import AppSidebar from './AppSidebar.vue';
import SearchBar from './SearchBar.vue';
import LegalInfoModal from './LegalInfoModal.vue';
import ActivityCenter from '../activity/ActivityCenter.vue';
import ActivityRing from '../activity/ActivityRing.vue';
import { job } from '../../testing/fixtures';

beforeAll(() => setLanguage('es'));
afterEach(() => setLanguage('es'));

const global = { plugins: [messageCatalog.i18n, createPinia()] };

describe('the time text', () => {
  it.each([
    [187, '3:07'],
    [187.9, '3:07'],
    [59, '0:59'],
    [3600, '60:00'],
    [0, '0:00'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
  ])('%d seconds show as %s', (seconds, text) => {
    expect(formatTime(seconds)).toBe(text);
  });
});

describe('the toolbar', () => {
  it.each([
    ['home', 'Inicio', 'Buscar artistas, álbumes, canciones...'],
    ['discographies', 'Discografías', 'Buscar artistas...'],
    ['device-library', 'Biblioteca', 'Buscar...'],
    ['sync', 'Sincronizar iPhone', 'Buscar...'],
  ])('for %s shows %s and the placeholder %s', (view, title, placeholder) => {
    const bar = mount(AppToolbar, { props: { activeView: view, modelValue: '', showSearch: true }, global });
    expect(bar.get('.toolbar-title').text()).toBe(title);
    expect(bar.get('input').attributes('placeholder')).toBe(placeholder);
  });

  it('hides the search box when the view has none', () => {
    const bar = mount(AppToolbar, { props: { activeView: 'settings', modelValue: 'x', showSearch: false }, global });
    expect(bar.find('input').exists()).toBe(false);
  });
});

describe('the search bar', () => {
  it('shows its clear button only with text; clearing empties it and puts the focus back', async () => {
    const bar = mount(SearchBar, { props: { modelValue: '', placeholder: 'Buscar...' }, global, attachTo: document.body });
    expect(bar.find('.search-clear').exists()).toBe(false);
    await bar.get('input').setValue('abba');
    expect(bar.emitted('update:modelValue')).toEqual([['abba']]);
    await bar.setProps({ modelValue: 'abba' });
    expect(bar.get('.search-clear').attributes('aria-label')).toBe('Borrar búsqueda');
    expect(bar.classes()).toContain('has-value');
    await bar.get('.search-clear').trigger('click');
    expect(bar.emitted('update:modelValue')!.at(-1)).toEqual(['']);
    expect(document.activeElement).toBe(bar.get('input').element);
    await bar.get('input').trigger('keydown', { key: 'Enter' });
    expect(bar.emitted('submit')).toEqual([['abba']]);
    bar.unmount();
  });
});

describe('the header', () => {
  const base = {
    sidebarCollapsed: false,
    canGoBack: false,
    canGoForward: true,
    rescanning: false,
    hasFolders: true,
    selectedCount: 0,
    incompleteCount: 0,
    selectedArtistCount: 0,
    isEnriching: false,
    isSyncingMetadata: false,
  };

  it('disables back and forward while their history is empty', () => {
    const header = mount(AppHeader, { props: base, global });
    const [back, forward] = header.findAll('.header-nav-button');
    expect(back!.attributes('disabled')).toBeDefined();
    expect(back!.attributes('aria-label')).toBe('Atrás');
    expect(forward!.attributes('disabled')).toBeUndefined();
  });

  it.each([
    [{ hasFolders: false }, true, 'Rescanear'],
    [{ rescanning: true }, true, 'Rescaneando…'],
    [{}, false, 'Rescanear'],
  ])('with %j the rescan button is disabled: %s, reading %s', (props, disabled, label) => {
    const header = mount(AppHeader, { props: { ...base, ...props }, global });
    const rescan = header.get('[data-action="rescan"]');
    expect(rescan.attributes('disabled') !== undefined).toBe(disabled);
    expect(rescan.text()).toBe(label);
  });

  it('shows the identification group only with a selection, the incomplete button only when some need it', async () => {
    const header = mount(AppHeader, { props: base, global });
    expect(header.find('[data-action="identify"]').exists()).toBe(false);
    await header.setProps({ selectedCount: 3 });
    expect(header.get('[data-action="identify"]').text()).toBe('Identificar3');
    expect(header.find('[data-action="incomplete"]').exists()).toBe(false);
    expect(header.get('[data-action="sync-metadata"]').attributes('disabled')).toBeDefined();
    await header.setProps({ incompleteCount: 2, selectedArtistCount: 1, isEnriching: true });
    expect(header.get('[data-action="incomplete"]').attributes('disabled')).toBeDefined();
    expect(header.get('[data-action="identify"]').attributes('disabled')).toBeDefined();
    expect(header.get('[data-action="sync-metadata"]').attributes('disabled')).toBeUndefined();
    await header.get('[data-action="sync-metadata"]').trigger('click');
    expect(header.emitted('syncMetadata')).toHaveLength(1);
  });
});

describe('the side bar', () => {
  it('lists the views in order, marks the active one and shows the song count only when expanded', async () => {
    const bar = mount(AppSidebar, { props: { collapsed: false, activeView: 'songs', importedCount: 12 }, global });
    expect(bar.findAll('.sidebar-entry').map((e) => e.attributes('data-view'))).toEqual([
      'home', 'artists', 'albums', 'songs', 'playlists', 'sync', 'device-library', 'settings',
    ]);
    expect(bar.findAll('.sidebar-entry').map((e) => e.text())).toEqual([
      'Inicio', 'Artistas', 'Álbumes', 'Canciones12', 'Playlists', 'Sincronizar', 'iPhone', 'Configuración',
    ]);
    expect(bar.get('.sidebar-entry.active').attributes('aria-current')).toBe('page');
    expect(bar.get('.sidebar-version').text()).toBe('v1.0');
    await bar.get('[data-view="albums"]').trigger('click');
    expect(bar.emitted('selectView')).toEqual([['albums']]);
    await bar.setProps({ collapsed: true });
    expect(bar.find('.sidebar-badge').exists()).toBe(false);
    // Collapsed entries are icons, named for assistive technology and tooltips.
    expect(bar.get('[data-view="albums"]').attributes('aria-label')).toBe('Álbumes');
    expect(bar.get('.sidebar-toggle').attributes('title')).toBe('Expandir barra lateral');
    expect(bar.find('.sidebar-version span').exists()).toBe(false);
    await bar.get('.sidebar-info').trigger('click');
    expect(bar.emitted('showLegalInfo')).toHaveLength(1);
  });
});

describe('the activity centre', () => {
  const five = [1, 2, 3, 4, 5].map((n) =>
    job({ id: `j${n}`, jobType: 'convert', currentCount: n, totalCount: 10, pausable: true }),
  );

  it('shows nothing without active jobs', () => {
    expect(mount(ActivityCenter, { props: { jobs: [], collapsed: false }, global }).html()).toBe('<!--v-if-->');
  });

  it('expanded shows four rows; collapsed one ring over all five with a badge', async () => {
    const centre = mount(ActivityCenter, { props: { jobs: five, collapsed: false }, global });
    expect(centre.get('.activity-heading').text()).toBe('Actividad');
    expect(centre.findAll('.activity-row')).toHaveLength(4);
    await centre.setProps({ collapsed: true });
    expect(centre.findAll('.activity-row')).toHaveLength(0);
    expect(centre.get('.activity-badge').text()).toBe('5');
    expect(centre.get('.activity-summary').attributes('title')).toBe('5 trabajos activos');
    const ring = centre.getComponent(ActivityRing);
    expect([ring.props('current'), ring.props('total'), ring.props('size')]).toEqual([15, 50, 30]);
  });

  it.each([
    ['running, pausable and cancellable', { state: 'running', pausable: true }, ['Pausar trabajo', 'Cancelar trabajo']],
    ['paused', { state: 'paused', pausable: true }, ['Continuar trabajo', 'Cancelar trabajo']],
    ['cancelling', { state: 'cancelling', pausable: true }, ['Cancelar trabajo']],
    ['queued after a restart', { state: 'queued', pausable: true }, ['Cancelar trabajo']],
    ['not cancellable', { state: 'running', cancellable: false }, []],
  ])('a job %s offers %j', async (_n, fields, labels) => {
    const record = job({ jobType: 'sync', ...fields });
    const centre = mount(ActivityCenter, { props: { jobs: [record], collapsed: false }, global });
    const buttons = centre.findAll('.activity-action');
    expect(buttons.map((b) => b.attributes('aria-label'))).toEqual(labels);
    for (const b of buttons) await b.trigger('click');
    const kinds = { 'Pausar trabajo': 'pause', 'Continuar trabajo': 'resume', 'Cancelar trabajo': 'cancel' } as const;
    for (const label of labels) expect(centre.emitted(kinds[label as keyof typeof kinds])).toEqual([[record]]);
  });

  it('labels each job by type and writes its progress', () => {
    const jobs = [
      job({ id: 'a', jobType: 'parse', bytesDone: 524_288, bytesTotal: 2_621_440 }),
      job({ id: 'b', jobType: 'scan', message: 'Escaneando carpeta…' }),
      job({ id: 'c', jobType: 'mystery', state: 'queued' }),
    ];
    const centre = mount(ActivityCenter, { props: { jobs, collapsed: false }, global });
    expect(centre.findAll('.activity-label').map((l) => l.text())).toEqual(['Analizando', 'Importando', '']);
    expect(centre.findAll('.activity-detail').map((l) => l.text())).toEqual(['512 KB / 2.5 MB', 'Escaneando carpeta…', 'queued']);
  });
});

describe('the jobs the last end of the program cut short', () => {
  const MESSAGE = 'Interrumpido al cerrar la aplicación';
  const parse = job({ id: 'p', jobType: 'parse', state: 'cancelled', message: MESSAGE, cancellable: true, bytesDone: 524_288, bytesTotal: 2_621_440 });
  const scan = job({ id: 's', jobType: 'scan', state: 'cancelled', message: MESSAGE });

  it('are listed after the active jobs with their progress and the text, with no control and a still ring', () => {
    const running = job({ id: 'r', jobType: 'convert', state: 'running', currentCount: 1, totalCount: 4, pausable: true });
    const centre = mount(ActivityCenter, { props: { jobs: [running], interrupted: [parse, scan], collapsed: false }, global });
    const rows = centre.findAll('.activity-row');
    expect(rows.map((r) => [r.attributes('data-job-id'), r.findAll('.activity-text > span').map((t) => t.text())])).toEqual([
      ['r', ['Convirtiendo', '1 / 4']],
      ['p', ['Analizando', '512 KB / 2.5 MB', MESSAGE]],
      ['s', ['Importando', MESSAGE]],
    ]);
    expect(rows.slice(1).map((r) => r.findAll('.activity-action').length)).toEqual([0, 0]);
    const rings = centre.findAllComponents(ActivityRing).map((r) => [r.props('current'), r.props('total')]);
    expect(rings).toEqual([[1, 4], [524_288, 2_621_440], [0, 1]]);
  });

  it('share the four rows with the active jobs, which come first; collapsed, they show alone under the text', async () => {
    const four = [1, 2, 3, 4].map((n) => job({ id: `a${n}`, jobType: 'convert', state: 'running' }));
    const centre = mount(ActivityCenter, { props: { jobs: four.slice(0, 3), interrupted: [parse, scan], collapsed: false }, global });
    expect(centre.findAll('.activity-row').map((r) => r.attributes('data-job-id'))).toEqual(['a1', 'a2', 'a3', 'p']);
    await centre.setProps({ collapsed: true });
    expect(centre.get('.activity-summary').attributes('title')).toBe('3 trabajos activos');
    await centre.setProps({ jobs: [] });
    expect(centre.get('.activity-summary').attributes('title')).toBe(MESSAGE);
    expect(centre.find('.activity-badge').exists()).toBe(false);
    expect(centre.getComponent(ActivityRing).props('total')).toBe(2_621_440);
  });
});

describe('the activity ring', () => {
  it.each([
    [524_288, 2_621_440, '20 100', false],
    [5, 0, '24 76', true],
    [12, 10, '100 100', false],
    [-1, 10, '0 100', false],
  ])('%d of %d draws "%s"', (current, total, dash, spinning) => {
    const ring = mount(ActivityRing, { props: { current, total } });
    expect(ring.findAll('circle')[1]!.attributes('stroke-dasharray')).toBe(dash);
    expect(ring.classes().includes('indeterminate')).toBe(spinning);
    expect(ring.attributes('aria-hidden')).toBe('true');
    expect(ring.attributes('width')).toBe('28');
  });
});

describe('the legal dialog', () => {
  it('links each tab to its panel and shows the sections of the current language', async () => {
    const dialog = mount(LegalInfoModal, { props: { isOpen: true }, global, attachTo: document.body });
    const tabs = dialog.findAll('[role="tab"]');
    expect(tabs.map((t) => t.text())).toEqual(['Licencias', 'Términos', 'Privacidad']);
    expect(tabs[0]!.attributes('aria-selected')).toBe('true');
    for (const tab of tabs) {
      const panel = dialog.get(`#${tab.attributes('aria-controls')}`);
      expect(panel.attributes('role')).toBe('tabpanel');
      expect(panel.attributes('aria-labelledby')).toBe(tab.attributes('id'));
    }
    expect(dialog.get('[data-block="ffmpeg"] strong').text()).toBe(
      'Licencia Pública General Reducida de GNU (LGPL) versión 2.1 o posterior',
    );
    const links = dialog.findAll('a');
    expect(links.map((a) => a.attributes('rel'))).toEqual(['noopener noreferrer', 'noopener noreferrer']);
    await tabs[1]!.trigger('click');
    const terms = dialog.get('#legal-panel-terms');
    expect(terms.findAll('.legal-section-title')).toHaveLength(7);
    expect(terms.get('.legal-section-title').text()).toBe('1. Naturaleza de Sorvanta');
    await setLanguage('ja');
    await dialog.vm.$nextTick();
    expect(terms.get('.legal-heading').text()).toBe('利用規約');
    expect(terms.findAll('.legal-section-title')).toHaveLength(7);
    await setLanguage('xx');
    await dialog.vm.$nextTick();
    expect(terms.findAll('.legal-section-title')).toHaveLength(0);
    await dialog.get('.legal-close').trigger('click');
    await dialog.get('.legal-overlay').trigger('click');
    expect(dialog.emitted('close')).toHaveLength(2);
    dialog.unmount();
  });
});
