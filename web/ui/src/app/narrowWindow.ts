// Whether the window is no wider than the narrow breakpoint, following resizes. Below
// it the side bar shows only in its collapsed form, whatever the user chose.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';

export const NARROW_WINDOW = '(max-width: 860px)';

export function useNarrowWindow(): Ref<boolean> {
  const narrow = ref(false);
  let query: MediaQueryList | null = null;
  const follow = (event: MediaQueryListEvent) => (narrow.value = event.matches);
  onMounted(() => {
    query = typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_WINDOW) : null;
    narrow.value = query?.matches ?? false;
    query?.addEventListener('change', follow);
  });
  onBeforeUnmount(() => query?.removeEventListener('change', follow));
  return narrow;
}
