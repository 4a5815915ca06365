// The output of the command running now in the selected task, as it grows: the pushed
// "command_output" records (the tail so far; never stored). Its card shows it until the
// command's result takes its place.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { TaskMessage } from '@/api/types';

export const useLiveOutputStore = defineStore('liveOutput', () => {
  const taskId = ref('');
  const callId = ref('');
  const text = ref('');

  function update(rec: TaskMessage, task: string): void {
    taskId.value = rec.task_id || task;
    callId.value = rec.ai_meta?.tool_call_id ?? '';
    text.value = rec.content ?? '';
  }

  function clear(): void {
    taskId.value = callId.value = text.value = '';
  }

  /** The output so far of call `id` of task `task`, or null when none arrived. */
  function of(task: string, ids: string[]): string | null {
    return text.value && task === taskId.value && ids.includes(callId.value) ? text.value : null;
  }

  return { taskId, callId, text, update, clear, of };
});
