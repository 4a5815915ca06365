// The tool calls an assistant record carries (ai_meta.tool_calls, in the chat-completions
// shape: {function: {name, arguments}}, arguments a JSON text).
import type { TaskMessage } from '@/api/types';

export interface ToolCall {
  /** The call's id ("" when the record has none). */
  id: string;
  name: string;
  /** The command of a `run_command` call, else ''. */
  command: string;
}

export function toolCalls(m: TaskMessage): ToolCall[] {
  const calls = (m.ai_meta?.tool_calls as unknown[] | undefined) ?? [];
  const out: ToolCall[] = [];
  for (const c of calls) {
    const fn = (c as { function?: { name?: unknown; arguments?: unknown }; name?: unknown })?.function ?? c;
    const name = typeof (fn as { name?: unknown })?.name === 'string' ? String((fn as { name: string }).name) : '';
    if (!name) continue;
    let command = '';
    if (name === 'run_command') {
      try {
        const args = (fn as { arguments?: unknown }).arguments;
        const parsed = typeof args === 'string' ? JSON.parse(args) : args;
        if (parsed && typeof parsed.command === 'string') command = parsed.command;
      } catch {
        /* arguments that are not JSON: the call is shown by name */
      }
    }
    const id = (c as { id?: unknown })?.id;
    out.push({ id: typeof id === 'string' ? id : '', name, command });
  }
  return out;
}

/**
 * A record that only asks for commands (no text, thinking or files): its command cards
 * say everything, so the record itself is not drawn, except while its first command runs.
 */
export function onlyRunsCommands(m: TaskMessage): boolean {
  if (m.msg_type !== 'assistant' || m.content || m.ai_meta?.thinking || m.attachments?.length) return false;
  const calls = toolCalls(m);
  return calls.length > 0 && calls.every((c) => c.name === 'run_command' && c.command);
}
