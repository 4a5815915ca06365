// The search box of the search dialog: the query, typed in freely, is asked of the
// server a short pause after the last key; only the answer to the latest query is
// shown, whatever order the answers come back in.
import { onScopeDispose, ref, watch } from 'vue';
import { searchAll, type SearchAnswer } from '@/api/search';

export const SEARCH_PAUSE_MS = 200;

export function useSearch(pauseMs = SEARCH_PAUSE_MS) {
  const query = ref('');
  const results = ref<SearchAnswer | null>(null);
  // The query the shown results answer (the highlight follows it, not the box).
  const answered = ref('');
  const loading = ref(false);
  const error = ref('');
  let timer: ReturnType<typeof setTimeout> | null = null;
  let latest = 0;

  function stopTimer(): void {
    if (timer) clearTimeout(timer);
    timer = null;
  }

  async function run(q: string): Promise<void> {
    const mine = ++latest;
    try {
      const answer = await searchAll(q);
      if (mine !== latest) return;
      results.value = answer;
      answered.value = q;
      error.value = '';
    } catch (e) {
      if (mine === latest) error.value = e instanceof Error ? e.message : String(e);
    } finally {
      if (mine === latest) loading.value = false;
    }
  }

  watch(query, (text) => {
    stopTimer();
    const q = text.trim();
    if (!q) {
      latest++; // an answer still on its way is for a query no longer asked
      results.value = null;
      answered.value = '';
      loading.value = false;
      error.value = '';
      return;
    }
    loading.value = true;
    timer = setTimeout(() => void run(q), pauseMs);
  });

  onScopeDispose(stopTimer);
  return { query, results, answered, loading, error };
}
