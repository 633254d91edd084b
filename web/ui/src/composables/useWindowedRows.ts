// Renders long lists windowed: only the rows near the visible part of a
// scrolling container exist in the page, with spacers standing in for the
// rest, so that 50,000 rows cost what a screenful costs.
//
// Keyboard: each rendered row carries its index in the whole list as
// `data-row-index`. The up and down arrows on a focused row (or, on the
// container itself, down to the first row in view) move the focus to the next
// row of the whole list, scrolling and rendering it first where the window
// ends, so that the arrows walk the list from end to end.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue';

export interface WindowedRowsOptions {
  /** The element that scrolls. */
  container: Ref<HTMLElement | null>;
  /** How many rows the list has. */
  count: () => number;
  /** Every row's height in pixels. */
  rowHeight: number;
  /** Pixels above the first row inside the container (headers, tabs). */
  offset?: () => number;
  /** Rows kept beyond each edge of the visible part. */
  overscan?: number;
}

// Before the container has been measured (or where layout does not run),
// rows for a tall screen are rendered.
const UNMEASURED_HEIGHT = 1200;

export function useWindowedRows(options: WindowedRowsOptions) {
  const scrollTop = ref(0);
  const viewport = ref(0);
  const overscan = options.overscan ?? 8;
  let observer: ResizeObserver | undefined;
  let frame = 0;

  function measure(): void {
    const el = options.container.value;
    if (!el) return;
    scrollTop.value = el.scrollTop;
    viewport.value = el.clientHeight;
  }
  function onScroll(): void {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      measure();
    });
  }
  function attach(el: HTMLElement | null, old?: HTMLElement | null): void {
    old?.removeEventListener('scroll', onScroll);
    old?.removeEventListener('keydown', onKeydown);
    observer?.disconnect();
    if (!el) return;
    el.addEventListener('scroll', onScroll, { passive: true });
    el.addEventListener('keydown', onKeydown);
    if (typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(measure);
      observer.observe(el);
    }
    measure();
  }

  onMounted(() => attach(options.container.value));
  watch(options.container, (el, old) => attach(el, old));
  onBeforeUnmount(() => {
    attach(null, options.container.value);
    if (frame) cancelAnimationFrame(frame);
  });

  const viewHeight = () => (viewport.value > 0 ? viewport.value : UNMEASURED_HEIGHT);

  const range = computed(() => {
    const count = options.count();
    const height = viewHeight();
    const top = Math.max(0, scrollTop.value - (options.offset?.() ?? 0));
    const start = Math.min(count, Math.max(0, Math.floor(top / options.rowHeight) - overscan));
    const end = Math.min(count, start + Math.ceil(height / options.rowHeight) + 2 * overscan);
    return {
      start,
      end,
      padTop: start * options.rowHeight,
      padBottom: (count - end) * options.rowHeight,
    };
  });

  /** Focuses row `index` of the whole list (clamped), scrolling it into view first. */
  async function focusRow(index: number): Promise<void> {
    const el = options.container.value;
    const count = options.count();
    if (!el || count === 0) return;
    const target = Math.max(0, Math.min(count - 1, index));
    // Rows lie below the offset (a sticky header covers that much of the view).
    const offset = options.offset?.() ?? 0;
    const top = offset + target * options.rowHeight;
    if (top - offset < el.scrollTop) el.scrollTop = top - offset;
    else if (top + options.rowHeight > el.scrollTop + viewHeight()) el.scrollTop = top + options.rowHeight - viewHeight();
    measure();
    await nextTick();
    el.querySelector<HTMLElement>(`[data-row-index="${target}"]`)?.focus({ preventScroll: true });
  }

  function onKeydown(event: KeyboardEvent): void {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const el = options.container.value;
    const target = event.target as HTMLElement | null;
    if (!el || !target) return;
    const step = event.key === 'ArrowDown' ? 1 : -1;
    if (target === el) {
      if (step < 0) return;
      event.preventDefault();
      const firstInView = Math.ceil(Math.max(0, el.scrollTop) / options.rowHeight);
      void focusRow(firstInView);
      return;
    }
    // Only a focused row itself: controls inside a row keep their own keys.
    const at = target.dataset?.rowIndex;
    if (at === undefined) return;
    event.preventDefault();
    void focusRow(Number(at) + step);
  }

  return { range, measure, focusRow };
}
