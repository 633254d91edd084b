// The active view with its back and forward history, as a browser keeps it.
import { computed, ref } from 'vue';

export function createViewHistory(initial = 'home') {
  const active = ref(initial);
  const back = ref<string[]>([]);
  const forward = ref<string[]>([]);

  function select(view: string): void {
    if (view === active.value) return;
    back.value = [...back.value, active.value];
    forward.value = [];
    active.value = view;
  }

  function goBack(): void {
    if (back.value.length === 0) return;
    const target = back.value[back.value.length - 1]!;
    back.value = back.value.slice(0, -1);
    forward.value = [active.value, ...forward.value];
    active.value = target;
  }

  function goForward(): void {
    if (forward.value.length === 0) return;
    const [target, ...rest] = forward.value;
    forward.value = rest;
    back.value = [...back.value, active.value];
    active.value = target!;
  }

  return {
    active,
    back,
    forward,
    canGoBack: computed(() => back.value.length > 0),
    canGoForward: computed(() => forward.value.length > 0),
    select,
    goBack,
    goForward,
  };
}
