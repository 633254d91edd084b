import { describe, expect, it } from 'vitest';
import { createViewHistory } from './viewHistory';

function state(h: ReturnType<typeof createViewHistory>) {
  return { active: h.active.value, back: h.back.value, forward: h.forward.value };
}

describe('the view history', () => {
  it('selecting the active view again changes nothing; back then forward returns to the same state', () => {
    const h = createViewHistory();
    h.select('songs');
    h.select('songs');
    expect(state(h)).toEqual({ active: 'songs', back: ['home'], forward: [] });
    h.goBack();
    h.goForward();
    expect(state(h)).toEqual({ active: 'songs', back: ['home'], forward: [] });
  });

  it('goes back twice from home → songs → albums, and a new choice empties the forward list', () => {
    const h = createViewHistory();
    h.select('songs');
    h.select('albums');
    h.goBack();
    h.goBack();
    expect(state(h)).toEqual({ active: 'home', back: [], forward: ['songs', 'albums'] });
    expect([h.canGoBack.value, h.canGoForward.value]).toEqual([false, true]);
    h.goForward();
    expect(state(h)).toEqual({ active: 'songs', back: ['home'], forward: ['albums'] });
    h.select('playlists');
    expect(state(h)).toEqual({ active: 'playlists', back: ['home', 'songs'], forward: [] });
  });

  it('back and forward with empty lists do nothing, and the lists have no size limit', () => {
    const h = createViewHistory();
    h.goBack();
    h.goForward();
    expect(state(h)).toEqual({ active: 'home', back: [], forward: [] });
    for (let i = 0; i < 500; i++) h.select(i % 2 ? 'songs' : 'albums');
    expect(h.back.value).toHaveLength(500);
  });
});
