// The runbook calls: a task's commands exported as Markdown or a bash script, and the
// replay of a runbook into a task's shell.
import { get, post } from './http';

export type RunbookFormat = 'markdown' | 'script';

export interface RunbookExport {
  text: string;
  format: RunbookFormat;
  file_name: string;
  from: number;
  to: number;
  total: number;
}

export interface ReplayStep {
  number: number;
  command: string;
  shell_kind: string;
  shell_name: string;
  how: string;
  expected_exit: number | null;
  expected_output: string;
  status: 'pending' | 'approval' | 'running' | 'done' | 'skipped' | 'rejected' | 'stopped';
  exit_code: number | null;
  output: string;
  duration_ms: number;
  work_dir: string;
  exit_differs: boolean;
  output_differs: boolean;
  diff: string;
}

export interface ReplayState {
  id: string;
  task_id: string;
  status: 'running' | 'done' | 'diverged' | 'stopped' | 'failed';
  current: number;
  message: string;
  steps: ReplayStep[];
}

export interface ReplaySource {
  markdown?: string;
  source_task_id?: string;
  from?: number;
  to?: number;
}

function query(params: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== '' && v !== 0) q.set(k, String(v));
  return q.toString();
}

export const runbookApi = {
  exportRunbook: async (task_id: string, format: RunbookFormat, from?: number, to?: number) =>
    (await get(`/runbook/export?${query({ task_id, format, from, to })}`)) as RunbookExport,
  replayStart: async (task_id: string, source: ReplaySource) =>
    (await post('/runbook/replay/start', { task_id, ...source })).replay as ReplayState,
  replayAnswer: (task_id: string, action: 'approve' | 'reject' | 'terminate') => post('/runbook/replay/answer', { task_id, action }),
  replayStop: (task_id: string) => post('/runbook/replay/stop', { task_id }),
  replayState: async (task_id: string) => ((await get(`/runbook/replay/state?${query({ task_id })}`)).replay ?? null) as ReplayState | null,
};
