// Measures taken inside the page, in Chromium through Playwright's evaluate and in the
// window through its probe script (`inPageScript`): plain DOM and canvas calls only, no
// imports, so that each function's text runs on its own.

/**
 * Every text under `scope` whose ink (capital accents, tildes, descenders) reaches past
 * the padding box of an ancestor that clips it: "<element>[<text>] <n> px above|below".
 * The ink is the text's own, measured by canvas in the text's font from the baselines of
 * its first and last line, with the glyphs of `ink` added to it (to stand for any name a
 * box may hold); a text whose line box already lies partly outside a scrolling ancestor
 * is scrolled, not cut, and is left out.
 */
export function cutGlyphs(scope: string, ink = ''): string[] {
  const canvas = document.createElement('canvas').getContext('2d')!;
  const name = (el: Element) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
  const found: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (n.textContent?.trim() && parent?.closest(scope)) texts.push(n as Text);
  }
  for (const text of texts) {
    const parent = text.parentElement!;
    const style = getComputedStyle(parent);
    if (style.visibility !== 'visible' || parent.getClientRects().length === 0) continue;
    // Texts kept for screen readers only sit in a box of a pixel.
    if (parent.closest('.visually-hidden')) continue;
    // Marks of no size on the first and the last line's baseline, inside an unstyled wrap
    // so that they share the text's line box also in a flex or grid parent.
    const wrap = document.createElement('ink-probe');
    const first = document.createElement('ink-mark');
    const last = document.createElement('ink-mark');
    for (const mark of [first, last]) mark.style.cssText = 'display:inline-block;width:0;height:0;vertical-align:baseline';
    text.replaceWith(wrap);
    wrap.append(first, text, last);
    const line = wrap.getBoundingClientRect();
    const top = first.getBoundingClientRect().bottom;
    const bottom = last.getBoundingClientRect().bottom;
    wrap.replaceWith(text);
    if (line.height === 0) continue;
    // At the text's own size, canvas gives the ink as the engine draws it there, hinted
    // to whole pixels (a larger size would give the smaller outline of the design).
    let sample = text.textContent!.trim();
    if (style.textTransform === 'uppercase') sample = sample.toUpperCase();
    canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const drawn = canvas.measureText(sample + ink);
    const inkTop = top - drawn.actualBoundingBoxAscent;
    const inkBottom = bottom + drawn.actualBoundingBoxDescent;
    for (let a: Element | null = parent; a && a !== document.documentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowY === 'visible') continue;
      const box = a.getBoundingClientRect();
      const clipTop = box.top + parseFloat(s.borderTopWidth);
      const clipBottom = box.bottom - parseFloat(s.borderBottomWidth);
      const scrolls = /auto|scroll/.test(s.overflowY);
      if (scrolls && (line.top < clipTop - 0.5 || line.bottom > clipBottom + 0.5)) break;
      const label = `${name(parent)}[${sample.slice(0, 30)}] in ${name(a)}`;
      const cut = [
        inkTop < clipTop - 0.01 ? `${(clipTop - inkTop).toFixed(2)} px above` : '',
        inkBottom > clipBottom + 0.01 ? `${(inkBottom - clipBottom).toFixed(2)} px below` : '',
      ].filter(Boolean);
      // The nearest ancestor that cuts it is named; the ones around it would only repeat it.
      if (cut.length > 0) {
        found.push(`${label}: ${cut.join(', ')}`);
        break;
      }
      if (scrolls) break;
    }
  }
  return found;
}

/** A measure called with `args`, as an expression to evaluate in the page (the window's probe script takes no arguments). */
export const inPageScript = (measure: (...args: never[]) => unknown, ...args: unknown[]) =>
  `(${measure.toString()})(...${JSON.stringify(args)})`;

/**
 * What crowds the songs table and the header's badges: a header cell whose button or
 * sort mark leaves the cell, a text of the table that runs past its box or is cut
 * without an ellipsis, a table wider than its scroller, and a badge on its button's icon
 * or on another button or badge.
 */
export function crowding(): string[] {
  const name = (el: Element) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}[${(el.textContent ?? '').trim().slice(0, 20)}]`;
  const box = (el: Element) => el.getBoundingClientRect();
  const meets = (a: DOMRect, b: DOMRect) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const found: string[] = [];
  const table = document.querySelector('.songs-table');
  if (table) {
    const scroller = box(table.parentElement!);
    if (box(table).right > scroller.right + 0.5) found.push(`the table ends at ${box(table).right}, its scroller at ${scroller.right}`);
    for (const th of table.querySelectorAll('thead th')) {
      const cell = box(th);
      for (const part of th.querySelectorAll('.sort-button, .sort-mark')) {
        const r = box(part);
        if (r.width < 1) found.push(`${name(part)} in ${name(th)} has no room`);
        else if (r.left < cell.left - 0.5 || r.right > cell.right + 0.5)
          found.push(`${name(part)} ${r.left.toFixed(1)}..${r.right.toFixed(1)} leaves ${name(th)} ${cell.left.toFixed(1)}..${cell.right.toFixed(1)}`);
      }
    }
    for (const el of table.querySelectorAll('th, th *, tr.song-row td, tr.song-row td *')) {
      const style = getComputedStyle(el);
      if (style.display === 'inline' || !el.textContent?.trim() || el.closest('.col-actions')) continue;
      if (el.scrollWidth <= el.clientWidth + 1) continue;
      if (style.overflowX === 'visible') found.push(`${name(el)} runs ${el.scrollWidth - el.clientWidth} px past its box`);
      else if (style.textOverflow !== 'ellipsis') found.push(`${name(el)} is cut without an ellipsis`);
    }
  }
  const badges = [...document.querySelectorAll('.header-actions .header-badge')].filter((b) => box(b).width > 0);
  const buttons = [...document.querySelectorAll('.header-actions .header-action')].filter((b) => box(b).width > 0);
  for (const badge of badges) {
    const own = badge.closest('.header-action');
    const icon = own?.querySelector('svg');
    if (icon && meets(box(badge), box(icon))) found.push(`${name(badge)} sits on the icon of ${name(own!)}`);
    for (const other of buttons) if (other !== own && meets(box(badge), box(other))) found.push(`${name(badge)} of ${name(own!)} covers ${name(other)}`);
    for (const other of badges) if (other !== badge && meets(box(badge), box(other))) found.push(`${name(badge)} meets another badge`);
  }
  return found;
}

/** Tracks whose names have capital accents, a tilde and descenders, some too long for their cells: title, artist, album. */
export const ACCENTED_TRACKS: [title: string, artist: string, album: string][] = [
  ['Árbol', 'Élodie', 'Último'],
  ['Ébano', 'Los Ñandúes', 'Él y yo'],
  ['Águila gpqy y la canción más larga del disco', 'Ígneo y los Ñandúes de la Montaña Azul', 'Órbita: último concierto en el Teatro Colón'],
];
