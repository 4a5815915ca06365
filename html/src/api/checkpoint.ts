// Checkpoints of a task's agent steps: the list, what restoring to before one changes,
// the restore (which answers with the checkpoint that undoes it), and their bounds.
import { get, post } from './http';

export type ChangeKind = 'restored' | 'removed' | 'recreated';

export interface RestoreChange {
  kind: ChangeKind;
  path: string;
}

export interface Checkpoint {
  id: string;
  task_id: string;
  call_id: string;
  kind: 'step' | 'restore';
  label: string;
  created_at: string;
  skipped: { path: string; size: number }[];
  bytes: number;
}

export interface CheckpointSettings {
  max_age_days: number;
  max_total_mb: number;
  max_file_mb: number;
  used_bytes?: number;
}

export const checkpointApi = {
  list: async (task_id: string) => ((await post('/checkpoint/list', { task_id })).checkpoints ?? []) as Checkpoint[],
  preview: async (task_id: string, checkpoint_id: string) =>
    ((await post('/checkpoint/preview', { task_id, checkpoint_id })).changes ?? []) as RestoreChange[],
  restore: async (task_id: string, checkpoint_id: string) => {
    const a = await post('/checkpoint/restore', { task_id, checkpoint_id });
    return { changes: (a.changes ?? []) as RestoreChange[], undo: a.undo as Checkpoint };
  },
  settings: async () => (await get('/checkpoint/settings')) as CheckpointSettings,
  saveSettings: async (s: CheckpointSettings) =>
    (await post('/checkpoint/settings', {
      max_age_days: s.max_age_days,
      max_total_mb: s.max_total_mb,
      max_file_mb: s.max_file_mb,
    })) as CheckpointSettings,
};
