// Merging pushed records into a task's message list. A record with id 0 is the local
// placeholder of an answer that is still streaming.
import type { TaskMessage } from '@/api/types';

export function isStreaming(m: TaskMessage): boolean {
  return Boolean(m.ai_meta?.streaming) && !m.done;
}

export function hasBody(m: TaskMessage): boolean {
  return Boolean((m.content && m.content.length) || m.ai_meta?.thinking || (m.attachments && m.attachments.length));
}

/** An assistant record asking for tools: listed too, so a running command has its card. */
export function asksForTools(m: TaskMessage): boolean {
  const calls = m.ai_meta?.tool_calls;
  return m.msg_type === 'assistant' && Array.isArray(calls) && calls.length > 0;
}

/**
 * Merges `rec` into `list` (in place):
 * - a record whose id is listed replaces that entry's fields;
 * - a streaming, unfinished record replaces the placeholder or is appended as it;
 * - a finished record replaces the placeholder (the final answer takes its place);
 * - anything else is appended.
 */
export function mergeRecord(list: TaskMessage[], rec: TaskMessage): void {
  if (rec.id) {
    const at = list.findIndex((m) => m.id === rec.id);
    if (at >= 0) {
      list[at] = { ...list[at], ...rec };
      return;
    }
  }
  const placeholder = list.findIndex((m) => m.id === 0);
  if (isStreaming(rec)) {
    const p = { ...rec, id: 0 };
    if (placeholder >= 0) list[placeholder] = p;
    else list.push(p);
    return;
  }
  if (rec.done && placeholder >= 0) {
    list[placeholder] = rec;
    return;
  }
  list.push(rec);
}

/** Drops the streaming placeholder (a run ended without a final record taking its place). */
export function dropPlaceholder(list: TaskMessage[]): void {
  const at = list.findIndex((m) => m.id === 0);
  if (at >= 0) list.splice(at, 1);
}
