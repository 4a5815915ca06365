import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick } from 'vue';
import type { SearchAnswer } from '@/api/search';

const pending: { query: string; resolve: (a: SearchAnswer) => void; reject: (e: Error) => void }[] = [];
vi.mock('@/api/search', () => ({
  searchAll: (query: string) => new Promise<SearchAnswer>((resolve, reject) => pending.push({ query, resolve, reject })),
}));
const { useSearch } = await import('./useSearch');

const answer = (title: string): SearchAnswer => ({ tasks: [{ project_id: 'p', task_id: title, title, updated_at: '' }], messages: [] });

describe('useSearch', () => {
  let scope: ReturnType<typeof effectScope>;
  beforeEach(() => {
    vi.useFakeTimers();
    pending.length = 0;
    scope = effectScope();
  });
  afterEach(() => {
    scope.stop();
    vi.useRealTimers();
  });

  async function typed(s: ReturnType<typeof useSearch>, text: string): Promise<void> {
    s.query.value = text;
    await nextTick();
  }

  it('asks once after the pause, with the trimmed query', async () => {
    const s = scope.run(() => useSearch(200))!;
    await typed(s, 'n');
    await typed(s, 'ng');
    await typed(s, ' nginx ');
    expect(s.loading.value).toBe(true);
    vi.advanceTimersByTime(199);
    expect(pending).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(pending.map((p) => p.query)).toEqual(['nginx']);
    pending[0].resolve(answer('a'));
    await vi.waitFor(() => expect(s.loading.value).toBe(false));
    expect(s.results.value?.tasks[0].title).toBe('a');
    expect(s.answered.value).toBe('nginx');
  });

  it('shows only the answer to the latest query, whatever order answers arrive in', async () => {
    const s = scope.run(() => useSearch(10))!;
    await typed(s, 'old');
    vi.advanceTimersByTime(10);
    await typed(s, 'new');
    vi.advanceTimersByTime(10);
    expect(pending.map((p) => p.query)).toEqual(['old', 'new']);
    pending[1].resolve(answer('new'));
    await vi.waitFor(() => expect(s.results.value?.tasks[0].title).toBe('new'));
    pending[0].resolve(answer('old'));
    await Promise.resolve();
    await Promise.resolve();
    expect(s.results.value?.tasks[0].title).toBe('new');
    expect(s.answered.value).toBe('new');
  });

  it('an emptied box clears the results and drops an answer still on its way', async () => {
    const s = scope.run(() => useSearch(10))!;
    await typed(s, 'x');
    vi.advanceTimersByTime(10);
    await typed(s, '   ');
    expect(s.loading.value).toBe(false);
    pending[0].resolve(answer('late'));
    await Promise.resolve();
    await Promise.resolve();
    expect(s.results.value).toBeNull();
  });

  it('keeps a failure for the latest query and clears it with the next answer', async () => {
    const s = scope.run(() => useSearch(10))!;
    await typed(s, 'x');
    vi.advanceTimersByTime(10);
    pending[0].reject(new Error('数据库未连接'));
    await vi.waitFor(() => expect(s.error.value).toBe('数据库未连接'));
    expect(s.loading.value).toBe(false);
    await typed(s, 'xy');
    vi.advanceTimersByTime(10);
    pending[1].resolve(answer('ok'));
    await vi.waitFor(() => expect(s.error.value).toBe(''));
  });
});
