import { describe, expect, it } from 'vitest';
import type { TaskMessage } from '@/api/types';
import { approvalNoteOf, outcomeOf } from './outcome';

function rec(msg_type: string, content: string, outcome?: string): TaskMessage {
  return { id: 1, task_id: 'T', msg_type, content, done: false, ai_meta: outcome ? { outcome } : {} };
}

describe('outcomes', () => {
  it('are read from the record\'s field, with the user\'s note', () => {
    const denied = '[USER_DENIED]\n用户拒绝执行以下命令，命令未运行。\n命令: rm -rf /tmp/x\n用户说明: not now\n请根据用户说明调整方案，勿重复执行相同命令。';
    const soft = '[USER_SOFT_TERMINATE]\n用户已终止当前任务执行（软性终止），以下命令未运行。\n命令: ls\n请勿再调用 run_command；请根据已有信息做简短总结并结束。';
    const cases: [string, TaskMessage, ReturnType<typeof outcomeOf>][] = [
      ['rejected with a note', rec('command_result', denied, 'rejected'), { kind: 'rejected', note: 'not now' }],
      ['terminated without a note', rec('command_result', soft, 'terminated'), { kind: 'terminated', note: '' }],
      ['skipped', rec('command_result', '[USER_SOFT_TERMINATE]\n用户已终止任务，工具 run_command 已跳过未执行。', 'skipped'), { kind: 'skipped', note: '' }],
      ['stopped', rec('error', '任务已由用户终止，该工具未执行。', 'stopped'), { kind: 'stopped', note: '' }],
      // The texts alone decide nothing.
      ['text without outcome', rec('command_result', denied), null],
      ['stop text without outcome', rec('error', '任务已由用户终止，该工具未执行。'), null],
      ['an outcome shown elsewhere', rec('error', '已达到最大步数限制', 'max_steps'), null],
    ];
    for (const [name, r, want] of cases) expect(outcomeOf(r), name).toEqual(want);
  });

  it('finds the note of an approval answer only on its record', () => {
    expect(approvalNoteOf(rec('user', '【命令确认-拒绝】\n命令: ls\n补充说明: use find', 'approval_note'))).toBe('use find');
    expect(approvalNoteOf(rec('user', '【命令确认-拒绝】\n命令: ls\n补充说明: use find'))).toBeNull();
    expect(approvalNoteOf(rec('assistant', 'x', 'approval_note'))).toBeNull();
  });
});
