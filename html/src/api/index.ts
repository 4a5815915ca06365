// Every call the application makes, with its payload. Callers get the answer object or
// an ApiError (shown as a red notice by the caller).
import { get, post, postForm } from './http';
import type {
  AttachmentPublic,
  CatalogEntry,
  ConfigPublic,
  ModelConfig,
  ProjectRecord,
  ProviderPublic,
  PtyInfo,
  RunStateAnswer,
  SelectedModel,
  ShellData,
  McpServerPublic,
  SshHostPublic,
  TaskMessage,
  TaskRecord,
} from './types';
import type { ShellOption } from '@/lib/shellOptions';

export interface ShellChoice {
  type: string;
  ssh_index: number;
}

export interface CommandInput {
  task_id: string;
  command: string;
  clean_context: boolean;
  enable_web_search: boolean;
  provider_id: string;
  model: string;
  mode: 'ask' | 'task';
  attachment_ids?: string[];
  mimo_tts?: { style_prompt: string; script: string; reference_voice: string; voice: string };
  max_steps?: number;
}

export const api = {
  // projects and tasks
  projectList: async () => ((await post('/project/list')).project_list ?? []) as ProjectRecord[],
  projectSave: (p: { project_id: string; title: string; description: string; requirements: string }) => post('/project/save', p),
  projectDelete: (project_id: string) => post('/project/delete', { project_id }),
  taskCreate: async (project_id: string, title: string) =>
    (await post('/task/save', { project_id, task_id: '', title })).task as TaskRecord,
  taskRename: async (task_id: string, title: string) => (await post('/task/save', { task_id, title })).task as TaskRecord,
  taskDelete: (task_id: string) => post('/task/delete', { task_id }),
  messageList: async (task_id: string, before_id?: number) => {
    const a = await post('/task/message/list', before_id ? { task_id, before_id } : { task_id });
    return { list: (a.message_list ?? []) as TaskMessage[], hasMore: Boolean(a.has_more) };
  },
  upload: async (task_id: string, files: File[]) => {
    const form = new FormData();
    form.append('task_id', task_id);
    for (const f of files) form.append('files', f, f.name);
    return ((await postForm('/task/upload', form)).attachments ?? []) as AttachmentPublic[];
  },

  // shells and the agent
  shellList: async () => ((await get('/shell/list')).shell_list ?? []) as ShellData[],
  ptyList: async () => ((await get('/shell/pty/list')).pty_list ?? []) as PtyInfo[],
  shellWorkDirs: async () => ((await get('/shell/work_dirs')).shell_work_dirs ?? {}) as Record<string, string>,
  shellKinds: async () => ((await get('/system/shell-kinds')).shell_kinds ?? []) as ShellOption[],
  shellConnect: async (project_id: string, task_id: string, work_dir: string, shell: ShellChoice) => {
    const a = await post('/shell/connect', { project_id, task_id, work_dir, shell });
    return { out: String(a.out ?? ''), shell: a.shell as ShellData };
  },
  shellClose: (task_id: string) => post('/shell/close', { session_id: task_id }),
  /** Queues the input; its id marks it while it waits behind a running one. */
  command: async (input: CommandInput) => ({ inputId: String((await post('/shell/command', input)).input_id ?? '') }),
  shellState: async (task_id: string): Promise<RunStateAnswer> => {
    const a = await get(`/shell/state?task_id=${encodeURIComponent(task_id)}`);
    return {
      running: Boolean(a.running),
      approval: (a.approval ?? null) as RunStateAnswer['approval'],
      waiting: (a.waiting ?? null) as RunStateAnswer['waiting'],
      elicitation: (a.elicitation ?? null) as RunStateAnswer['elicitation'],
      queued: Array.isArray(a.queued) ? (a.queued as RunStateAnswer['queued']) : [],
    };
  },
  withdrawInput: (task_id: string, input_id: string) => post('/shell/queue/withdraw', { task_id, input_id }),
  run: (task_id: string, command: string) => post('/shell/run', { task_id, command: command.trim() }),
  cancel: (task_id: string) => post('/shell/cancel', { task_id }),
  askMode: (task_id: string, enabled: boolean) => post('/shell/ask-mode', { task_id, enabled }),
  approval: (task_id: string, approval_id: string, action: 'approve' | 'reject' | 'terminate', note: string) =>
    post('/shell/approval', { task_id, approval_id, action, note }),
  stdin: (task_id: string, interactive_id: string, line: string, is_password: boolean) =>
    post('/shell/stdin', { task_id, interactive_id, line, is_password }),
  wezterm: (task_id: string) => post('/shell/wezterm', { task_id }),
  ptyConnect: (task_id: string, shell: ShellChoice, work_dir?: string) =>
    post('/shell/pty/connect', work_dir === undefined ? { task_id, shell } : { task_id, work_dir, shell }),
  ptyClose: (task_id: string) => post('/shell/pty/close', { task_id }),

  // settings: tool servers
  mcpList: async () => ((await get('/mcp/list')).servers ?? []) as McpServerPublic[],
  mcpSave: async (original_name: string, server: Record<string, unknown>) =>
    ((await post('/mcp/save', { original_name, server })).servers ?? []) as McpServerPublic[],
  mcpDelete: async (name: string) => ((await post('/mcp/delete', { name })).servers ?? []) as McpServerPublic[],
  mcpEnable: async (name: string, enabled: boolean) => ((await post('/mcp/enable', { name, enabled })).servers ?? []) as McpServerPublic[],
  mcpTrust: async (name: string, trusted: boolean) => ((await post('/mcp/trust', { name, trusted })).servers ?? []) as McpServerPublic[],
  mcpTool: async (name: string, tool: string, enabled: boolean) =>
    ((await post('/mcp/tool', { name, tool, enabled })).servers ?? []) as McpServerPublic[],
  mcpImport: async (json: string) => ((await post('/mcp/import', { json })).servers ?? []) as McpServerPublic[],
  mcpExport: () => get('/mcp/export'),
  mcpElicitation: (task_id: string, elicitation_id: string, action: string, content: Record<string, unknown>) =>
    post('/mcp/elicitation', { task_id, elicitation_id, action, content }),

  // settings
  sshList: async () => {
    const a = await get('/ssh/list');
    return { items: (a.items ?? []) as SshHostPublic[], names: (a.ssh_list ?? []) as string[] };
  },
  sshSave: (host: Record<string, unknown>) => post('/ssh/save', host),
  sshDelete: (index: number) => post('/ssh/delete', { index }),
  llmList: async () => ((await post('/llm/list')).provider_list ?? []) as ProviderPublic[],
  llmCatalog: async () => {
    const a = await post('/llm/catalog');
    return {
      catalog: (a.catalog ?? []) as CatalogEntry[],
      modelConfigs: (a.model_configs ?? {}) as Record<string, ModelConfig>,
      selected: (a.selected_model ?? null) as SelectedModel | null,
    };
  },
  llmSave: (p: Record<string, unknown>) => post('/llm/save', p),
  llmDelete: (provider_id: string) => post('/llm/delete', { provider_id }),
  llmFetchModels: async (p: { provider_id: string; base_url: string; api_key: string; use_proxy: boolean }) =>
    ((await post('/llm/fetch-models', p)).model_list ?? []) as string[],
  llmSelect: (provider_id: string, base_url: string, model: string) => post('/llm/select', { provider_id, base_url, model }),
  configGet: async () => (await get('/config/get')).config as ConfigPublic,
  configSave: async (payload: Record<string, unknown>) => {
    const a = await post('/config/save', payload);
    return { config: a.config as ConfigPublic, message: a.message as string | undefined };
  },
  langGet: async () => String((await get('/lang/get')).lang ?? ''),
  langSet: async (lang: string) => String((await post('/lang/set', { lang })).lang ?? ''),
  browserState: async () => {
    const a = await get('/browser/state');
    return { available: Boolean(a.available), open: Boolean(a.open), lastUrl: String(a.last_url ?? '') };
  },
  browserOpen: () => post('/browser/open', {}),
  browserScreenshot: async (mode: 'viewport' | 'full') => {
    const a = await post('/browser/screenshot', { mode });
    return { base64: String(a.image_base64 ?? ''), filename: String(a.filename ?? 'screenshot.png'), mime: String(a.mime ?? 'image/png') };
  },
  openUrl: (url: string) => post('/system/open-url', { url }),
};
