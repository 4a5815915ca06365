// Records as the API and the push channel deliver them.

export interface TaskRecord {
  id?: number;
  task_id: string;
  project_id: string;
  title: string;
  created_at?: string;
  updated_at?: string;
}

export interface ProjectRecord {
  id?: number;
  project_id: string;
  title: string;
  description?: string;
  requirements?: string;
  created_at?: string;
  updated_at?: string;
  tasks?: TaskRecord[];
}

export interface AttachmentPublic {
  id: string;
  kind: 'image' | 'text' | 'audio' | string;
  mime_type?: string;
  url: string;
  file_name?: string;
  size?: number;
}

export interface AiMeta {
  role?: string;
  model?: string;
  streaming?: boolean;
  thinking?: string;
  interactive_id?: string;
  pending_command?: string;
  waiting_hint?: string;
  approval_id?: string;
  tool_call_id?: string;
  func_name?: string;
  /** A unified diff of a file change waiting for approval. */
  approval_diff?: string;
  /** How the server ended this record's call or run ("stopped", "rejected", …). */
  outcome?: Outcome;
  max_steps_reached?: boolean;
  tts_voice?: string;
  tts_style?: string;
  total_duration?: number;
  eval_duration?: number;
  prompt_eval_count?: number;
  eval_count?: number;
  [key: string]: unknown;
}

export type Outcome = 'max_steps' | 'stopped' | 'approved' | 'rejected' | 'terminated' | 'skipped' | 'approval_note' | 'tool_error' | string;

export type MsgType =
  | 'user'
  | 'assistant'
  | 'command_result'
  | 'result'
  | 'error'
  | 'manual_result'
  | 'shell_waiting'
  | 'approval_required'
  | 'manual_command';

export interface TaskMessage {
  id: number;
  task_id: string;
  project_id?: string;
  msg_type: MsgType | string;
  content: string;
  done: boolean;
  ai_meta?: AiMeta | null;
  attachments?: AttachmentPublic[];
  created_at?: string;
}

export interface ShellData {
  project_id: string;
  task_id: string;
  name: string;
  type: string;
  ssh_index?: number;
}

export interface PtyInfo {
  task_id: string;
  name?: string;
  type?: string;
  [key: string]: unknown;
}

export interface ProviderPublic {
  provider_id: string;
  name: string;
  base_url: string;
  model_list?: string;
  enabled: boolean;
  use_proxy: boolean;
  sort_order: number;
  has_api_key: boolean;
  api_key_masked?: string;
}

export interface CatalogEntry {
  provider_id: string;
  name: string;
  base_url: string;
  models: string[];
  warning?: string;
}

export interface SelectedModel {
  provider_id?: string;
  base_url: string;
  model: string;
}

export interface ModelConfig {
  image?: boolean;
  tts?: boolean;
  image_gen?: boolean;
}

export interface SshHostPublic {
  index: number;
  name: string;
  host: string;
  user: string;
  private_key_path: string;
  fingerprint: string;
  has_password: boolean;
  password_masked?: string;
  display_name: string;
}

export interface ConfigPublic {
  selected_model?: SelectedModel;
  command_timeout: number;
  command_idle_hint: number;
  ai_max_step: number;
  db_type: string;
  lang: string;
  sqlite: { path: string };
  postgresql: { user: string; host: string; port: string | number; database: string; has_password: boolean; password_masked?: string };
  config_path?: string;
  proxy: { url: string; username: string; password_masked?: string; has_password: boolean };
  [key: string]: unknown;
}

/** An input waiting behind the running one (GET /shell/state). */
export interface QueuedInput {
  input_id: string;
  content: string;
  created_at: string;
}

/** What the task's bot is doing, read back from the server. */
export interface RunStateAnswer {
  running: boolean;
  approval: TaskMessage | null;
  waiting: TaskMessage | null;
  // A tool server's question still waiting for the user's answer.
  elicitation: TaskMessage | null;
  queued: QueuedInput[];
}

// A tool server as the settings API shows it (secrets masked).
export interface McpToolPublic {
  name: string;
  title: string;
  description: string;
  enabled: boolean;
  catalog_name: string;
}
export interface McpServerPublic {
  name: string;
  type: 'stdio' | 'http';
  command: string;
  args: string[];
  env: Record<string, string>;
  cwd: string;
  url: string;
  headers: Record<string, string>;
  enabled: boolean;
  trusted: boolean;
  disabled_tools: string[];
  status: 'disabled' | 'connecting' | 'connected' | 'error';
  error: string;
  restarts: number;
  tools: McpToolPublic[];
}
