// Renders long lists windowed: only the rows near the visible part of a
// scrolling container exist in the page, with spacers standing in for the
// rest, so that 50,000 rows cost what a screenful costs.
import { computed, onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue';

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
    observer?.disconnect();
    if (!el) return;
    el.addEventListener('scroll', onScroll, { passive: true });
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

  const range = computed(() => {
    const count = options.count();
    const height = viewport.value > 0 ? viewport.value : UNMEASURED_HEIGHT;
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

  return { range, measure };
}
