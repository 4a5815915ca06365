// Search across every task: POST /search {"query", "limit"}.
import { post } from './http';

export interface TaskHit {
  project_id: string;
  task_id: string;
  title: string;
  updated_at: string;
}

export interface MessageHit {
  id: number;
  task_id: string;
  project_id: string;
  msg_type: string;
  /** A short excerpt around the first place that holds the query. */
  snippet: string;
  created_at: string;
}

export interface SearchAnswer {
  tasks: TaskHit[];
  messages: MessageHit[];
}

export async function searchAll(query: string, limit = 50): Promise<SearchAnswer> {
  const a = await post('/search', { query, limit });
  return { tasks: (a.tasks ?? []) as TaskHit[], messages: (a.messages ?? []) as MessageHit[] };
}
