import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import type { TaskMessage } from '@/api/types';

// The store's calls to the program go to a recorder; pushed records are dispatched
// through the real push channel's subscription.
const calls: { name: string; args: unknown[] }[] = [];
const pages: Record<string, { list: TaskMessage[]; hasMore: boolean }[]> = {};
vi.mock('@/api', () => {
  const record =
    (name: string, result: unknown = {}) =>
    async (...args: unknown[]) => {
      calls.push({ name, args });
      return result;
    };
  return {
    api: {
      messageList: async (taskId: string, before?: number) => {
        calls.push({ name: 'messageList', args: [taskId, before] });
        return pages[taskId]?.shift() ?? { list: [], hasMore: false };
      },
      ptyList: record('ptyList', []),
      command: record('command'),
      approval: record('approval'),
      stdin: record('stdin'),
      mcpElicitation: record('mcpElicitation'),
      askMode: record('askMode'),
      cancel: record('cancel'),
    },
  };
});

import { push } from '@/api/push';
import { useTaskStore } from './task';
import { useTaskInputStore } from './taskInput';

function rec(p: Partial<TaskMessage>): TaskMessage {
  return { id: 0, task_id: 'T1', msg_type: 'result', content: '', done: false, ai_meta: {}, ...p };
}
function pushed(taskId: string, r: TaskMessage): void {
  push.dispatch(JSON.stringify({ type: taskId, [taskId]: r }));
}

describe('task store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    calls.length = 0;
    for (const k of Object.keys(pages)) delete pages[k];
    localStorage.clear();
  });

  it('shows a streamed answer as one growing message replaced by the final record', async () => {
    const s = useTaskStore();
    pages.T1 = [{ list: [rec({ id: 5, msg_type: 'user', content: 'hi', done: true })], hasMore: false }];
    await s.selectTask('P', 'T1');
    s.setRunning('T1', true);
    pushed('T1', rec({ content: 'Hel', ai_meta: { streaming: true } }));
    pushed('T1', rec({ content: 'Hello', ai_meta: { streaming: true, thinking: 'hm' } }));
    expect(s.messages.map((m) => [m.id, m.content])).toEqual([[5, 'hi'], [0, 'Hello']]);
    expect(s.tasking).toBe(true);
    pushed('T1', rec({ id: 6, content: 'Hello there', done: true, ai_meta: { eval_count: 3 } }));
    expect(s.messages.map((m) => [m.id, m.content])).toEqual([[5, 'hi'], [6, 'Hello there']]);
    expect(s.tasking).toBe(false);
  });

  it('a failed stream drops the placeholder and keeps the error', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    pushed('T1', rec({ content: 'par', ai_meta: { streaming: true } }));
    pushed('T1', rec({ id: 9, msg_type: 'error', content: '任务已由用户终止', done: true }));
    expect(s.messages.map((m) => [m.id, m.msg_type])).toEqual([[9, 'error']]);
  });

  it('a record with a listed id replaces that entry', async () => {
    const s = useTaskStore();
    pages.T1 = [{ list: [rec({ id: 3, msg_type: 'assistant', content: 'a' })], hasMore: false }];
    await s.selectTask('P', 'T1');
    pushed('T1', rec({ id: 3, msg_type: 'assistant', content: 'b' }));
    expect(s.messages).toHaveLength(1);
    expect(s.messages[0].content).toBe('b');
  });

  it('waiting and approval notices open their cards without adding messages; results clear the card', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    pushed('T1', rec({ msg_type: 'shell_waiting', content: '[sudo] password:', ai_meta: { interactive_id: 'i1', pending_command: 'sudo ls', waiting_hint: 'password' } }));
    expect(s.shellWaiting).toMatchObject({ interactiveId: 'i1', command: 'sudo ls', hint: 'password' });
    pushed('T1', rec({ msg_type: 'approval_required', content: 'rm x', ai_meta: { approval_id: 'a1' } }));
    pushed('T1', rec({ msg_type: 'approval_required', content: 'rm y', ai_meta: { approval_id: 'a2' } }));
    expect(s.pendingApproval).toMatchObject({ approvalId: 'a1', command: 'rm x' });
    expect(s.messages).toHaveLength(0);

    await s.answerWaiting('secret');
    expect(calls.find((c) => c.name === 'stdin')?.args).toEqual(['T1', 'i1', 'secret', true]);
    pushed('T1', rec({ msg_type: 'shell_waiting', content: 'Continue? ', ai_meta: { interactive_id: 'i2', waiting_hint: 'idle' } }));
    pushed('T1', rec({ id: 11, msg_type: 'command_result', content: '[Command]: x\n\n[Finished] Exit Code: 0', done: false }));
    expect(s.shellWaiting).toBeNull();

    await s.answerApproval('reject', 'no');
    expect(calls.find((c) => c.name === 'approval')?.args).toEqual(['T1', 'a1', 'reject', 'no']);
    expect(s.pendingApproval).toBeNull();
  });

  it("a tool server's question opens its form with the schema's defaults; the answer goes back and closes it", async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    const schema = { properties: { name: { type: 'string' }, count: { type: 'integer', default: 42 } }, required: ['name'] };
    pushed('T1', rec({ msg_type: 'elicitation_required', content: 'Who are you?', ai_meta: { elicitation_id: 'e1', func_name: 'srv__ask', elicitation: { schema, defaults: { count: 42 } } } as any }));
    expect(s.pendingElicitation).toMatchObject({ elicitationId: 'e1', message: 'Who are you?', funcName: 'srv__ask', defaults: { count: 42 } });
    expect(s.messages).toHaveLength(0);
    expect(await s.answerElicitation('accept', { name: 'Ada', count: 42 })).toBe(true);
    expect(calls.find((c) => c.name === 'mcpElicitation')?.args).toEqual(['T1', 'e1', 'accept', { name: 'Ada', count: 42 }]);
    expect(s.pendingElicitation).toBeNull();
    // A question the run left behind closes with the call's result.
    pushed('T1', rec({ msg_type: 'elicitation_required', content: 'Again?', ai_meta: { elicitation_id: 'e2' } as any }));
    pushed('T1', rec({ id: 12, msg_type: 'command_result', content: 'done', done: false }));
    expect(s.pendingElicitation).toBeNull();
  });

  it('a done record ends the run and clears its prompts; the step limit opens its dialog', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    s.setRunning('T1', true);
    pushed('T1', rec({ msg_type: 'approval_required', content: 'ls', ai_meta: { approval_id: 'a1' } }));
    pushed('T1', rec({ id: 20, msg_type: 'error', content: '已达到最大步数限制', done: true, ai_meta: { outcome: 'max_steps' } }));
    expect(s.tasking).toBe(false);
    expect(s.pendingApproval).toBeNull();
    expect(s.pendingMaxSteps).toBe('T1');
  });

  it('recognises the step limit by the record\'s fields, never by its text', async () => {
    const cases: [string, TaskMessage['ai_meta'], string | null][] = [
      ['outcome', { outcome: 'max_steps' }, 'T1'],
      ['flag', { max_steps_reached: true }, 'T1'],
      ['text alone', {}, null],
      ['another outcome', { outcome: 'stopped' }, null],
    ];
    for (const [name, meta, want] of cases) {
      setActivePinia(createPinia());
      const s = useTaskStore();
      await s.selectTask('P', 'T1');
      s.setRunning('T1', true);
      pushed('T1', rec({ id: 21, msg_type: 'error', content: '已达到最大步数限制', done: true, ai_meta: meta }));
      expect(s.pendingMaxSteps, name).toBe(want);
      await s.selectTask('P', '');
    }
  });

  it('an assistant record that only asks for a command is listed, so the running command has its card', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    s.setRunning('T1', true);
    const call = { id: 'c1', type: 'function', function: { name: 'run_command', arguments: { command: 'sleep 3' } } };
    pushed('T1', rec({ id: 50, msg_type: 'assistant', content: '', ai_meta: { tool_calls: [call] } }));
    pushed('T1', rec({ id: 51, msg_type: 'assistant', content: '', ai_meta: {} }));
    expect(s.messages.map((m) => m.id)).toEqual([50]);
    expect(s.tasking).toBe(true);
  });

  it('a pushed user record is listed and clears the input box', async () => {
    const s = useTaskStore();
    const input = useTaskInputStore();
    await s.selectTask('P', 'T1');
    input.text = 'run it';
    pushed('T1', rec({ id: 30, msg_type: 'user', content: 'run it', done: false }));
    expect(input.text).toBe('');
    expect(s.messages.map((m) => m.id)).toEqual([30]);
  });

  it('switching tasks drops the old subscription and waiting card; returning reloads', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    pushed('T1', rec({ msg_type: 'shell_waiting', ai_meta: { interactive_id: 'i1' } }));
    await s.selectTask('P', 'T2');
    expect(s.shellWaiting).toBeNull();
    pushed('T1', rec({ id: 40, msg_type: 'assistant', content: 'late', task_id: 'T1' }));
    expect(s.messages).toHaveLength(0);
    pages.T1 = [{ list: [rec({ id: 40, msg_type: 'assistant', content: 'late' })], hasMore: false }];
    await s.selectTask('P', 'T1');
    expect(s.messages.map((m) => m.id)).toEqual([40]);
  });

  it('pages backwards from the oldest id shown', async () => {
    const s = useTaskStore();
    pages.T1 = [
      { list: [rec({ id: 151, msg_type: 'user', content: 'a' }), rec({ id: 152, msg_type: 'user', content: 'b' })], hasMore: true },
      { list: [rec({ id: 150, msg_type: 'user', content: 'z' })], hasMore: false },
    ];
    await s.selectTask('P', 'T1');
    expect(await s.loadEarlier()).toBe(true);
    expect(calls.filter((c) => c.name === 'messageList').map((c) => c.args)).toEqual([['T1', undefined], ['T1', 151]]);
    expect(s.messages.map((m) => m.id)).toEqual([150, 151, 152]);
    expect(s.hasMore).toBe(false);
  });

  it('a failed send ends the run', async () => {
    const { api } = await import('@/api');
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    const spy = vi.spyOn(api, 'command').mockRejectedValueOnce(new Error('请先连接 Shell 再使用任务模式'));
    const ok = await s.send({ command: 'x', clean_context: false, provider_id: 'p', model: 'm', mode: 'task' });
    expect(ok).toBe(false);
    expect(s.tasking).toBe(false);
    spy.mockRestore();
  });

  it('confirm mode and web search are stored as "1"/"0"', async () => {
    const s = useTaskStore();
    await s.selectTask('P', 'T1');
    s.setAskBeforeRun(true);
    s.setWebSearch(false);
    expect(localStorage.getItem('quill-ask-before-run')).toBe('1');
    expect(localStorage.getItem('quill-enable-web-search')).toBe('0');
    expect(calls.find((c) => c.name === 'askMode')?.args).toEqual(['T1', true]);
  });
});
