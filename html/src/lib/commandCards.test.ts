import { describe, expect, it } from 'vitest';
import type { TaskMessage } from '@/api/types';
import { planCommandCards, type CardPlan } from './commandCards';

let nextId = 1;
function ask(command: string, callId = 'c1'): TaskMessage {
  return {
    id: nextId++,
    task_id: 'T',
    msg_type: 'assistant',
    content: '',
    done: false,
    ai_meta: { role: 'assistant', tool_calls: [{ id: callId, type: 'function', function: { name: 'run_command', arguments: JSON.stringify({ command }) } }] },
  };
}
function note(text: string, label = '批准'): TaskMessage {
  return { id: nextId++, task_id: 'T', msg_type: 'user', content: `【命令确认-${label}】\n命令: ls\n补充说明: ${text}`, done: false, ai_meta: { role: 'user', outcome: 'approval_note' } };
}
function result(content: string, outcome?: string, callId = 'c1'): TaskMessage {
  return { id: nextId++, task_id: 'T', msg_type: 'command_result', content, done: false, ai_meta: { role: 'tool', tool_call_id: callId, ...(outcome ? { outcome } : {}) } };
}
const ran = (cmd: string) => `[Command]: ${cmd}\nhello\n\n[Finished] Exit Code: 0 (12ms)`;
const denied = (cmd: string, why = '') =>
  `[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: ${cmd}${why ? `\n用户说明: ${why}` : ''}\n请根据用户说明调整方案，勿重复执行相同命令。`;
const answerText: TaskMessage = { id: 99, task_id: 'T', msg_type: 'result', content: 'done', done: true };

const shown = (plans: CardPlan[]) => plans.map((p) => !p.hidden);

describe('one card per command', () => {
  it('draws the request, the note and the result of a command as one card with the answer', () => {
    type Case = [string, TaskMessage[], boolean[], (CardPlan['answer'] | undefined)[], number];
    const cases: Case[] = [
      ['run without asking', [ask('ls'), result(ran('ls')), answerText], [false, true, true], [undefined, undefined, undefined], -1],
      ['approved without a note', [ask('ls'), result(ran('ls'), 'approved')], [false, true], [undefined, { kind: 'approved', note: '' }], -1],
      ['approved with a note', [ask('ls'), note('go ahead'), result(ran('ls'), 'approved')], [false, false, true], [undefined, undefined, { kind: 'approved', note: 'go ahead' }], -1],
      ['approved with a note, stored before results said so', [ask('ls'), note('ok'), result(ran('ls'))], [false, false, true], [undefined, undefined, { kind: 'approved', note: 'ok' }], -1],
      ['rejected with a note', [ask('rm x'), note('not now', '拒绝'), result(denied('rm x', 'not now'), 'rejected')], [false, false, true], [undefined, undefined, { kind: 'rejected', note: 'not now' }], -1],
      ['rejected without a note', [ask('rm x'), result(denied('rm x'), 'rejected')], [false, true], [undefined, { kind: 'rejected', note: '' }], -1],
      // Still running after the approval: the request draws the running card, with the note.
      ['running after an approval with a note', [ask('sleep 9'), note('fine')], [true, false], [{ kind: 'approved', note: 'fine' }, undefined], 0],
      ['running without asking', [ask('sleep 9')], [true], [undefined], 0],
      // Stopped while it ran: the command alone, with the stop on it.
      ['stopped', [ask('sleep 9'), result('任务已由用户终止，该工具未执行。', 'stopped')], [false, true], [undefined, { kind: 'stopped', note: '' }], -1],
      // The run's own end after a stopped call is not the call's.
      ['stopped, then the run ends', [ask('sleep 9'), result('任务已由用户终止，该工具未执行。', 'stopped'), { id: 98, task_id: 'T', msg_type: 'error', content: '任务已取消', done: true, ai_meta: { outcome: 'stopped' } }],
        [false, true, true], [undefined, { kind: 'stopped', note: '' }, undefined], -1],
      // A call that failed without a transcript: the command alone, then the error.
      ['tool error', [ask('x'), { ...result('调用: {}, 错误: boom', 'tool_error'), msg_type: 'error' }], [true, true], [undefined, undefined], -1],
      // A note without a command before it is an ordinary record.
      ['lone note', [note('huh')], [true], [undefined], -1],
    ];
    for (const [name, records, wantShown, wantAnswers, wantAsking] of cases) {
      const { plans, asking } = planCommandCards(records);
      expect(shown(plans), name).toEqual(wantShown);
      expect(plans.map((p) => p.answer), name).toEqual(wantAnswers);
      expect(asking, name).toBe(wantAsking);
    }
  });

  it('gives a refused command its own text, found by the call id', () => {
    const records = [
      { ...ask('echo a', 'c1'), ai_meta: { role: 'assistant', tool_calls: [
        { id: 'c1', type: 'function', function: { name: 'run_command', arguments: '{"command":"echo a"}' } },
        { id: 'c2', type: 'function', function: { name: 'run_command', arguments: '{"command":"rm -rf /tmp/b"}' } },
      ] } },
      result(ran('echo a'), 'approved', 'c1'),
      result(denied('rm -rf /tmp/b'), 'rejected', 'c2'),
    ];
    const { plans } = planCommandCards(records);
    expect(shown(plans)).toEqual([false, true, true]);
    expect(plans[1].refusedCommand).toBeUndefined();
    expect(plans[2]).toEqual({ hidden: false, answer: { kind: 'rejected', note: '' }, refusedCommand: 'rm -rf /tmp/b' });
  });
});
