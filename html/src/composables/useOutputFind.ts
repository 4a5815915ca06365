// Find within one element's text (a command's output): the occurrences of the query
// as highlighted ranges, one of them current, moved with next / previous and kept in
// view. One finder is open at a time in the page (the highlights are page-wide).
import { computed, nextTick, onScopeDispose, ref, shallowRef, watch, type Ref } from 'vue';
import { rangesOf, showHighlight } from '@/lib/highlights';

export const FIND_ALL = 'output-find';
export const FIND_CURRENT = 'output-find-current';

const owner = shallowRef<symbol | null>(null);

export function useOutputFind(target: Ref<HTMLElement | null>, text: Ref<string>, onTakenOver: () => void) {
  const me = Symbol('finder');
  owner.value = me;
  const query = ref('');
  const ranges = shallowRef<Range[]>([]);
  const current = ref(0);
  const total = computed(() => ranges.value.length);

  function paint(): void {
    if (owner.value !== me) return;
    showHighlight(FIND_ALL, ranges.value);
    const r = ranges.value[current.value];
    showHighlight(FIND_CURRENT, r ? [r] : []);
    if (r) keepInView(r);
  }

  // The current match in the middle of the output's own scroll box, and that box in
  // the page's view.
  function keepInView(r: Range): void {
    const box = target.value;
    if (!box) return;
    const at = r.getBoundingClientRect();
    const view = box.getBoundingClientRect();
    if (at.top < view.top || at.bottom > view.bottom) box.scrollTop += at.top - view.top - view.height / 2;
    if (view.top < 0 || view.bottom > window.innerHeight) box.scrollIntoView({ block: 'nearest' });
  }

  async function refresh(): Promise<void> {
    await nextTick();
    const el = target.value;
    ranges.value = el ? rangesOf(el, query.value) : [];
    if (current.value >= ranges.value.length) current.value = 0;
    paint();
  }

  function step(by: number): void {
    if (!total.value) return;
    current.value = (current.value + by + total.value) % total.value;
    paint();
  }

  watch(query, () => {
    current.value = 0;
    void refresh();
  });
  watch(text, () => void refresh());
  watch(owner, (o) => {
    if (o !== me) onTakenOver();
  });

  onScopeDispose(() => {
    if (owner.value !== me) return;
    owner.value = null;
    showHighlight(FIND_ALL, []);
    showHighlight(FIND_CURRENT, []);
  });

  return { query, current, total, next: () => step(1), previous: () => step(-1) };
}
