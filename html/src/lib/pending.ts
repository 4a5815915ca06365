// The requests of a run that wait on the user, read from their records: the approval
// of a command or a file change, and a command waiting for typed input. Pushed records
// and the state read back from the server give the same records.
import type { TaskMessage } from '@/api/types';

export interface PendingApproval {
  taskId: string;
  approvalId: string;
  /** The tool that waits: run_command, or a file tool (write_file, edit_file_by_replace). */
  funcName: string;
  /** The exact text that runs, or the path of the file that changes. */
  command: string;
  /** For a file change: the unified diff. */
  diff: string;
  toolCallId: string;
}

export interface ShellWaiting {
  taskId: string;
  interactiveId: string;
  command: string;
  output: string;
  hint: string;
}

export function approvalFromRecord(rec: TaskMessage, taskId: string): PendingApproval | null {
  const meta = rec.ai_meta ?? {};
  if (rec.msg_type !== 'approval_required' || !meta.approval_id) return null;
  return {
    taskId: rec.task_id || taskId,
    approvalId: meta.approval_id,
    funcName: meta.func_name || 'run_command',
    command: rec.content || meta.pending_command || '',
    diff: typeof meta.approval_diff === 'string' ? meta.approval_diff : '',
    toolCallId: meta.tool_call_id ?? '',
  };
}

export function waitingFromRecord(rec: TaskMessage, taskId: string): ShellWaiting | null {
  const meta = rec.ai_meta ?? {};
  if (rec.msg_type !== 'shell_waiting' || !meta.interactive_id) return null;
  return {
    taskId: rec.task_id || taskId,
    interactiveId: meta.interactive_id,
    command: meta.pending_command ?? '',
    output: rec.content ?? '',
    hint: meta.waiting_hint ?? '',
  };
}

/** A tool server's question waiting for the user: a form from its schema. */
export interface PendingElicitation {
  taskId: string;
  elicitationId: string;
  funcName: string;
  message: string;
  schema: { properties?: Record<string, any>; required?: string[] };
  defaults: Record<string, unknown>;
}

export function elicitationFromRecord(rec: TaskMessage, taskId: string): PendingElicitation | null {
  const meta = (rec.ai_meta ?? {}) as Record<string, any>;
  if (rec.msg_type !== 'elicitation_required' || !meta.elicitation_id) return null;
  const form = meta.elicitation ?? {};
  return {
    taskId: rec.task_id || taskId,
    elicitationId: meta.elicitation_id,
    funcName: meta.func_name ?? '',
    message: rec.content ?? '',
    schema: form.schema ?? {},
    defaults: form.defaults ?? {},
  };
}
