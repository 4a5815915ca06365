// Projects, tasks, the selected task's messages and everything the agent asks of the
// user (approvals, keyboard input, the step limit). Pushed records of the selected
// task arrive through its subscription on the push channel.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, triggerRef } from 'vue';
import { api, type CommandInput } from '@/api';
import { ApiError } from '@/api/http';
import { push } from '@/api/push';
import type { ProjectRecord, PtyInfo, ShellData, TaskMessage } from '@/api/types';
import { KEYS, storage } from '@/lib/storage';
import { notifyFailure } from '@/lib/notify';
import { approvalFromRecord, elicitationFromRecord, waitingFromRecord, type PendingApproval, type PendingElicitation, type ShellWaiting } from '@/lib/pending';
import { asksForTools, dropPlaceholder, hasBody, isStreaming, mergeRecord } from './messages';
import { useTaskInputStore } from './taskInput';
import { useLiveOutputStore } from './liveOutput';

export type { PendingApproval, ShellWaiting };

export const useTaskStore = defineStore('task', () => {
  const projects = ref<ProjectRecord[]>([]);
  const projectsLoaded = ref(false);
  const shells = ref<ShellData[]>([]);
  const shellsLoaded = ref(false);
  const terminals = ref<PtyInfo[]>([]);
  const selectedProjectId = ref('');
  const selectedTaskId = ref('');
  // A shallow ref: long lists re-render by explicit trigger, not deep tracking.
  const messages = shallowRef<TaskMessage[]>([]);
  const hasMore = ref(false);
  const loadingMessages = ref(false);
  // The selected task's newest page has arrived (false again when another is selected).
  const messagesLoaded = ref(false);

  // Runs in progress, by task id: the time the run started (ms).
  const runningSince = ref<Record<string, number>>({});
  const askBeforeRun = ref(storage.flag(KEYS.askBeforeRun));
  const webSearch = ref(storage.flag(KEYS.webSearch));
  const pendingApproval = ref<PendingApproval | null>(null);
  const pendingMaxSteps = ref<string | null>(null); // task id
  const shellWaiting = ref<ShellWaiting | null>(null);
  const pendingElicitation = ref<PendingElicitation | null>(null);
  // The last send, repeated by the step-limit dialog's continue.
  const lastSend = ref<{ providerId: string; model: string; webSearch: boolean } | null>(null);

  let unsubscribe: (() => void) | null = null;

  const selectedProject = computed(() => projects.value.find((p) => p.project_id === selectedProjectId.value) ?? null);
  const selectedTask = computed(() => {
    for (const p of projects.value) for (const t of p.tasks ?? []) if (t.task_id === selectedTaskId.value) return t;
    return null;
  });
  const tasking = computed(() => Boolean(selectedTaskId.value && runningSince.value[selectedTaskId.value]));
  const selectedShell = computed(() => shells.value.find((s) => s.task_id === selectedTaskId.value) ?? null);
  const selectedTerminal = computed(() => terminals.value.find((s) => s.task_id === selectedTaskId.value) ?? null);

  function hasShell(taskId: string): boolean {
    return shells.value.some((s) => s.task_id === taskId);
  }

  function touchMessages(): void {
    triggerRef(messages);
  }

  /** Each load answers whether it succeeded; a failure has been shown as a notice. */
  async function loadProjects(): Promise<boolean> {
    try {
      projects.value = await api.projectList();
      projectsLoaded.value = true;
      return true;
    } catch (e) {
      notifyFailure(e);
      // Unreachable: the backend dialog explains, the empty states wait for the lists.
      if (!(e instanceof ApiError && e.network)) projectsLoaded.value = true;
      return false;
    }
  }

  async function loadShells(): Promise<boolean> {
    try {
      shells.value = await api.shellList();
      shellsLoaded.value = true;
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    }
  }

  async function loadTerminals(): Promise<void> {
    try {
      terminals.value = await api.ptyList();
    } catch {
      // Terminals are optional: a program without the terminal routes has none.
      terminals.value = [];
    }
  }

  function setRunning(taskId: string, on: boolean): void {
    const next = { ...runningSince.value };
    if (on) next[taskId] = Date.now();
    else delete next[taskId];
    runningSince.value = next;
  }

  function clearTaskPrompts(taskId: string): void {
    if (pendingApproval.value?.taskId === taskId) pendingApproval.value = null;
    if (shellWaiting.value?.taskId === taskId) shellWaiting.value = null;
    if (pendingElicitation.value?.taskId === taskId) pendingElicitation.value = null;
  }

  /** One pushed record of the selected task, in the order of tests the page follows. */
  function handleRecord(rec: TaskMessage): void {
    if (!rec || typeof rec !== 'object') return;
    const taskId = rec.task_id || selectedTaskId.value;
    const meta = rec.ai_meta ?? {};
    if (rec.msg_type === 'command_output') {
      useLiveOutputStore().update(rec, taskId);
      return;
    }
    const waiting = waitingFromRecord(rec, taskId);
    if (waiting) {
      shellWaiting.value = waiting;
      return;
    }
    const question = elicitationFromRecord(rec, taskId);
    if (question) {
      pendingElicitation.value = question;
      return;
    }
    const approval = approvalFromRecord(rec, taskId);
    if (approval) {
      if (!pendingApproval.value) pendingApproval.value = approval;
      return;
    }
    if (rec.msg_type === 'command_result' || rec.msg_type === 'manual_result' || rec.msg_type === 'error') {
      if (shellWaiting.value?.taskId === taskId) shellWaiting.value = null;
      if (pendingElicitation.value?.taskId === taskId) pendingElicitation.value = null;
      useLiveOutputStore().clear();
    }
    if (rec.msg_type === 'user') {
      mergeRecord(messages.value, rec);
      touchMessages();
      // An approval's note is the user's answer, not the input box's text.
      if (rec.ai_meta?.outcome !== 'approval_note') useTaskInputStore().clearText();
      return;
    }
    if (isStreaming(rec)) {
      if (hasBody(rec)) {
        mergeRecord(messages.value, rec);
        touchMessages();
      }
      return;
    }
    if (hasBody(rec) || asksForTools(rec)) {
      mergeRecord(messages.value, rec);
      touchMessages();
    }
    if (rec.done) {
      if (!hasBody(rec)) {
        dropPlaceholder(messages.value);
        touchMessages();
      }
      setRunning(taskId, false);
      clearTaskPrompts(taskId);
      if (rec.msg_type === 'error' && (meta.max_steps_reached || meta.outcome === 'max_steps')) {
        pendingMaxSteps.value = taskId;
      }
    }
  }

  /** Selects a task (or none): drops the old subscription and prompts, loads the new one. */
  async function selectTask(projectId: string, taskId: string): Promise<void> {
    if (taskId === selectedTaskId.value && projectId === selectedProjectId.value) return;
    unsubscribe?.();
    unsubscribe = null;
    const previous = selectedTaskId.value;
    if (previous) clearTaskPrompts(previous);
    useLiveOutputStore().clear();
    selectedProjectId.value = projectId;
    selectedTaskId.value = taskId;
    messages.value = [];
    hasMore.value = false;
    messagesLoaded.value = false;
    void loadTerminals();
    if (!taskId) return;
    unsubscribe = push.subscribe(taskId, handleRecord);
    await loadMessages();
  }

  async function loadMessages(): Promise<void> {
    const taskId = selectedTaskId.value;
    loadingMessages.value = true;
    try {
      const page = await api.messageList(taskId);
      if (taskId !== selectedTaskId.value) return;
      // Records pushed while the page loaded stay (they are newer than the page).
      const listed = new Set(page.list.map((p) => p.id));
      const pushed = messages.value.filter((m) => !listed.has(m.id));
      messages.value = [...page.list, ...pushed];
      hasMore.value = page.hasMore;
      messagesLoaded.value = true;
    } catch (e) {
      if (taskId === selectedTaskId.value) notifyFailure(e);
    } finally {
      if (taskId === selectedTaskId.value) loadingMessages.value = false;
    }
  }

  /** The page before the oldest shown message; false when nothing was added. */
  async function loadEarlier(): Promise<boolean> {
    const taskId = selectedTaskId.value;
    const oldest = messages.value.find((m) => m.id > 0);
    if (!taskId || !oldest || !hasMore.value) return false;
    try {
      const page = await api.messageList(taskId, oldest.id);
      if (taskId !== selectedTaskId.value) return false;
      messages.value = [...page.list, ...messages.value];
      hasMore.value = page.hasMore;
      return page.list.length > 0;
    } catch (e) {
      notifyFailure(e);
      return false;
    }
  }

  /** Sends one input; the run continues until a done record arrives or the call fails. */
  async function send(input: Omit<CommandInput, 'task_id' | 'enable_web_search'> & { enable_web_search?: boolean }): Promise<boolean> {
    const taskId = selectedTaskId.value;
    if (!taskId) return false;
    const payload: CommandInput = { ...input, task_id: taskId, enable_web_search: input.enable_web_search ?? webSearch.value };
    lastSend.value = { providerId: payload.provider_id, model: payload.model, webSearch: payload.enable_web_search };
    setRunning(taskId, true);
    try {
      await api.command(payload);
      return true;
    } catch (e) {
      setRunning(taskId, false);
      notifyFailure(e);
      return false;
    }
  }

  async function cancel(): Promise<void> {
    const taskId = selectedTaskId.value;
    try {
      await api.cancel(taskId);
    } catch (e) {
      notifyFailure(e);
      setRunning(taskId, false);
    }
  }

  async function runManual(command: string): Promise<boolean> {
    try {
      await api.run(selectedTaskId.value, command);
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    }
  }

  async function answerApproval(action: 'approve' | 'reject' | 'terminate', note: string): Promise<void> {
    const p = pendingApproval.value;
    if (!p) return;
    pendingApproval.value = null;
    try {
      await api.approval(p.taskId, p.approvalId, action, note);
    } catch (e) {
      notifyFailure(e);
    }
  }

  async function answerWaiting(line: string): Promise<boolean> {
    const w = shellWaiting.value;
    if (!w) return false;
    try {
      await api.stdin(w.taskId, w.interactiveId, line, w.hint === 'password');
      shellWaiting.value = null;
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    }
  }

  async function answerElicitation(action: 'accept' | 'decline' | 'cancel', content: Record<string, unknown>): Promise<boolean> {
    const q = pendingElicitation.value;
    if (!q) return false;
    try {
      await api.mcpElicitation(q.taskId, q.elicitationId, action, content);
      pendingElicitation.value = null;
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    }
  }

  function keepWaiting(): void {
    shellWaiting.value = null;
  }

  async function sendAskMode(taskId: string): Promise<void> {
    try {
      await api.askMode(taskId, askBeforeRun.value);
    } catch (e) {
      // A task without a bot yet: the flag is sent again when its shell connects.
      if (!(e instanceof ApiError && e.code === 'no_session')) notifyFailure(e);
    }
  }

  function setAskBeforeRun(on: boolean): void {
    askBeforeRun.value = on;
    storage.setFlag(KEYS.askBeforeRun, on);
    if (selectedTaskId.value) void sendAskMode(selectedTaskId.value);
  }

  function setWebSearch(on: boolean): void {
    webSearch.value = on;
    storage.setFlag(KEYS.webSearch, on);
  }

  function shellConnected(shell: ShellData): void {
    shells.value = [...shells.value.filter((s) => s.task_id !== shell.task_id), shell];
    void sendAskMode(shell.task_id);
  }

  async function closeShell(taskId: string): Promise<void> {
    try {
      await api.shellClose(taskId);
    } catch (e) {
      notifyFailure(e);
    }
    await loadShells();
  }

  function terminalGone(taskId: string): void {
    terminals.value = terminals.value.filter((s) => s.task_id !== taskId);
  }

  return {
    projects, projectsLoaded, shells, shellsLoaded, terminals, selectedProjectId, selectedTaskId, messages, hasMore, loadingMessages, messagesLoaded,
    runningSince, askBeforeRun, webSearch, pendingApproval, pendingMaxSteps, shellWaiting, pendingElicitation, answerElicitation, lastSend,
    selectedProject, selectedTask, tasking, selectedShell, selectedTerminal,
    hasShell, loadProjects, loadShells, loadTerminals, handleRecord, selectTask, loadMessages, loadEarlier, send, cancel,
    runManual, answerApproval, answerWaiting, keepWaiting, setAskBeforeRun, setWebSearch, shellConnected, closeShell,
    terminalGone, setRunning,
  };
});
