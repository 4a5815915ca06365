import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { ApiError } from '@/api/http';

// The program as the start-up sees it: every list call is recorded and answers, or
// fails as an unreachable program does while `down` is set. The push channel is the
// real one with its stream replaced: the tests open and lose it by hand.
const calls: string[] = [];
let down = false;
vi.mock('@/api', () => {
  const answer =
    (name: string, result: unknown) =>
    async () => {
      calls.push(name);
      if (down) throw new ApiError('Failed to fetch', null, true);
      return result;
    };
  return {
    api: {
      langGet: answer('langGet', 'en'),
      projectList: answer('projectList', [{ project_id: 'P', title: 'p', tasks: [] }]),
      shellList: answer('shellList', []),
      llmList: answer('llmList', []),
      llmCatalog: answer('llmCatalog', { catalog: [], modelConfigs: {}, selected: null }),
    },
  };
});

import { push } from '@/api/push';
import { useBackendStore } from './backend';
import { useTaskStore } from './task';

const LISTS = ['projectList', 'shellList', 'llmList', 'llmCatalog'];

describe('backend store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    calls.length = 0;
    down = false;
    vi.spyOn(push, 'open').mockImplementation(() => {});
  });

  it('asks for the language and the lists without waiting for the push channel; nothing covers the page meanwhile', async () => {
    const backend = useBackendStore();
    await backend.start();
    await vi.waitFor(() => expect(useTaskStore().projectsLoaded).toBe(true));
    expect(calls.sort()).toEqual(['langGet', ...LISTS].sort());
    expect(backend.connected).toBe(false);
    expect(backend.showDialog).toBe(false);
    expect(document.documentElement.lang).toBe('en');

    // The channel's opening finds the lists there and asks for nothing again.
    push.onOpen();
    await vi.waitFor(() => expect(backend.connected).toBe(true));
    expect(calls).toHaveLength(5);
  });

  it('a program that was not up yet: the set-up dialog, then everything fetched on the first connection', async () => {
    down = true;
    const backend = useBackendStore();
    await backend.start();
    push.onLost();
    expect(backend.showDialog).toBe(true);
    expect(backend.dialogMode).toBe('setup');
    expect(useTaskStore().projectsLoaded).toBe(false);

    down = false;
    calls.length = 0;
    push.onOpen();
    await vi.waitFor(() => expect(useTaskStore().projects).toHaveLength(1));
    expect(calls.sort()).toEqual(['langGet', ...LISTS].sort());
    expect(backend.showDialog).toBe(false);
  });

  it('a connection lost after the first reloads the page when it comes back', async () => {
    const backend = useBackendStore();
    const reload = vi.fn();
    backend.setReloader(reload);
    await backend.start();
    push.onOpen();
    await vi.waitFor(() => expect(backend.connected).toBe(true));
    push.onLost();
    expect(backend.dialogMode).toBe('disconnected');
    expect(backend.showDialog).toBe(true);
    push.onOpen();
    expect(reload).toHaveBeenCalledOnce();
  });
});
