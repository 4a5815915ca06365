import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { effectScope, nextTick, ref } from 'vue';
import type { RunStateAnswer, TaskMessage } from '@/api/types';

// Each state answer is handed out by the test when it chooses, so an answer can be
// made to arrive after a pushed record.
const asked: { taskId: string; resolve: (s: RunStateAnswer) => void }[] = [];
const withdrawn: string[] = [];
vi.mock('@/api', () => ({
  api: {
    shellState: (taskId: string) => new Promise<RunStateAnswer>((resolve) => asked.push({ taskId, resolve })),
    withdrawInput: async (_taskId: string, inputId: string) => {
      withdrawn.push(inputId);
      return { ok: true };
    },
    command: async () => ({ inputId: 'q9' }),
    ptyList: async () => [],
    messageList: async () => ({ list: [], hasMore: false }),
  },
}));

import { push } from '@/api/push';
import { useTaskStore } from '@/stores/task';
import { useRunState } from './useRunState';

const idle: RunStateAnswer = { running: false, approval: null, waiting: null, elicitation: null, queued: [] };
function rec(p: Partial<TaskMessage>): TaskMessage {
  return { id: 0, task_id: 'T1', msg_type: 'result', content: '', done: false, ai_meta: {}, ...p };
}
const approval = rec({ msg_type: 'approval_required', content: 'rm -rf build', ai_meta: { approval_id: 'a1', func_name: 'run_command', tool_call_id: 'c1' } });
const waiting = rec({ msg_type: 'shell_waiting', content: 'Password: ', ai_meta: { interactive_id: 'i1', pending_command: 'sudo ls', waiting_hint: 'password' } });
const question = rec({ msg_type: 'elicitation_required', content: 'Your name?', ai_meta: { elicitation_id: 'e1', func_name: 'srv__ask', elicitation: { schema: { type: 'object' }, defaults: {} } } });
const flush = async () => {
  for (let i = 0; i < 4; i++) await nextTick();
};

function mount(taskId = 'T1') {
  const id = ref(taskId);
  const scope = effectScope();
  const state = scope.run(() => useRunState(id))!;
  return { id, scope, state };
}

describe('run state read back', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    asked.length = 0;
    withdrawn.length = 0;
  });

  it('shows what the server holds: the run, its approval, the waiting command and the queue', async () => {
    const tasks = useTaskStore();
    tasks.selectedTaskId = 'T1';
    const { state, scope } = mount();
    expect(asked.map((a) => a.taskId)).toEqual(['T1']);
    asked[0].resolve({ running: true, approval, waiting, elicitation: question, queued: [{ input_id: 'q1', content: 'next', created_at: '' }] });
    await flush();
    expect(tasks.tasking).toBe(true);
    expect(tasks.pendingApproval).toMatchObject({ taskId: 'T1', approvalId: 'a1', command: 'rm -rf build', funcName: 'run_command' });
    expect(tasks.shellWaiting).toMatchObject({ interactiveId: 'i1', hint: 'password', command: 'sudo ls' });
    expect(tasks.pendingElicitation).toMatchObject({ taskId: 'T1', elicitationId: 'e1', message: 'Your name?' });
    expect(state.queued.value.map((q) => q.input_id)).toEqual(['q1']);

    // The run ended meanwhile elsewhere: nothing stays offered.
    void state.refresh();
    asked[1].resolve(idle);
    await flush();
    expect(tasks.tasking).toBe(false);
    expect(tasks.pendingApproval).toBeNull();
    expect(tasks.shellWaiting).toBeNull();
    expect(tasks.pendingElicitation).toBeNull();
    expect(state.queued.value).toEqual([]);
    scope.stop();
  });

  it('asks again when a record that changes the run arrives while an answer is on its way', async () => {
    const tasks = useTaskStore();
    await tasks.selectTask('P', 'T1');
    const { scope } = mount();
    push.dispatch(JSON.stringify({ type: 'T1', T1: approval }));
    expect(tasks.pendingApproval?.approvalId).toBe('a1');
    // A request of a run this page did not start: the state is asked again at once.
    expect(asked).toHaveLength(2);
    // The answer asked before the approval was pushed does not know it: not applied.
    asked[0].resolve(idle);
    await flush();
    expect(tasks.pendingApproval?.approvalId).toBe('a1');
    expect(tasks.tasking).toBe(false);
    for (const a of asked.slice(1)) a.resolve({ ...idle, running: true, approval });
    await flush();
    for (const a of asked.slice(3)) a.resolve({ ...idle, running: true, approval });
    await flush();
    expect(tasks.pendingApproval?.approvalId).toBe('a1');
    expect(tasks.tasking).toBe(true);
    scope.stop();
  });

  it('withdraws a queued input and reads the queue again; another task starts empty', async () => {
    const tasks = useTaskStore();
    tasks.selectedTaskId = 'T1';
    const { id, state, scope } = mount();
    asked[0].resolve({ ...idle, running: true, queued: [{ input_id: 'q1', content: 'later', created_at: '' }] });
    await flush();
    const done = state.withdraw('q1');
    await flush();
    expect(withdrawn).toEqual(['q1']);
    asked[1].resolve({ ...idle, running: true });
    await done;
    expect(state.queued.value).toEqual([]);

    // A late answer for the task left behind is not applied to the new one.
    void state.refresh();
    id.value = 'T2';
    await flush();
    expect(asked.map((a) => a.taskId).slice(2)).toEqual(['T1', 'T2']);
    asked[2].resolve({ ...idle, queued: [{ input_id: 'x', content: 'x', created_at: '' }] });
    await flush();
    expect(state.queued.value).toEqual([]);
    asked[3].resolve(idle);
    await flush();
    expect(state.queued.value).toEqual([]);
    scope.stop();
  });
});
