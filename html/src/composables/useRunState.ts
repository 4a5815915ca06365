// The selected task's run as the server knows it. The page asks again whenever it could
// be showing less than the truth: when the task opens, when the push channel
// (re)connects, after an input is sent or withdrawn, and when a queued input starts. So a
// reload, a second window or a restart of the page shows a run in progress (Stop), its
// pending approval, a command waiting for typed input, and the inputs queued behind it
// (each with its own withdraw).
//
// An answer is only applied when no record that changes the run arrived while it was
// on its way: such a record is newer than the answer, and the answer is asked again.
import { onScopeDispose, ref, watch, type Ref } from 'vue';
import { api } from '@/api';
import { push } from '@/api/push';
import type { QueuedInput, RunStateAnswer, TaskMessage } from '@/api/types';
import { approvalFromRecord, elicitationFromRecord, waitingFromRecord } from '@/lib/pending';
import { notifyFailure } from '@/lib/notify';
import { useBackendStore } from '@/stores/backend';
import { useTaskStore } from '@/stores/task';

/** Records after which an answer asked before them may be out of date. */
function changesRun(rec: TaskMessage): boolean {
  return (
    rec.done ||
    ['user', 'approval_required', 'shell_waiting', 'elicitation_required', 'command_result', 'manual_result', 'error'].includes(rec.msg_type)
  );
}

export function useRunState(taskId: Ref<string>) {
  const tasks = useTaskStore();
  const backend = useBackendStore();
  const queued = ref<QueuedInput[]>([]);
  const withdrawing = ref('');
  // Bumped by every record that changes the run and by every local send.
  let changes = 0;
  let unsubscribe: (() => void) | null = null;

  function apply(id: string, state: RunStateAnswer): void {
    const busy = state.running || state.queued.length > 0;
    if (busy && !tasks.runningSince[id]) tasks.setRunning(id, true);
    if (!busy && tasks.runningSince[id]) tasks.setRunning(id, false);
    const approval = state.approval ? approvalFromRecord(state.approval, id) : null;
    if (approval) {
      if (tasks.pendingApproval?.approvalId !== approval.approvalId) tasks.pendingApproval = approval;
    } else if (tasks.pendingApproval?.taskId === id) {
      tasks.pendingApproval = null;
    }
    const waiting = state.waiting ? waitingFromRecord(state.waiting, id) : null;
    if (waiting) {
      if (tasks.shellWaiting?.interactiveId !== waiting.interactiveId) tasks.shellWaiting = waiting;
    } else if (tasks.shellWaiting?.taskId === id) {
      tasks.shellWaiting = null;
    }
    const question = state.elicitation ? elicitationFromRecord(state.elicitation, id) : null;
    if (question) {
      if (tasks.pendingElicitation?.elicitationId !== question.elicitationId) tasks.pendingElicitation = question;
    } else if (tasks.pendingElicitation?.taskId === id) {
      tasks.pendingElicitation = null;
    }
    queued.value = state.queued;
  }

  async function refresh(): Promise<void> {
    const id = taskId.value;
    if (!id) {
      queued.value = [];
      return;
    }
    for (;;) {
      const seen = changes;
      let state: RunStateAnswer;
      try {
        state = await api.shellState(id);
      } catch {
        // Not reachable: the backend dialog says so, and the reconnection asks again.
        return;
      }
      if (id !== taskId.value) return;
      if (seen === changes) {
        apply(id, state);
        return;
      }
    }
  }

  function onRecord(rec: TaskMessage): void {
    if (!rec || typeof rec !== 'object' || !changesRun(rec)) return;
    changes++;
    // A queued input that starts sends its "user" record: it has left the queue. An
    // input sent from elsewhere (a second window) shows up the same way, and a request
    // of a run this page did not start shows there is a run to stop.
    const asks = rec.msg_type === 'approval_required' || rec.msg_type === 'shell_waiting';
    if (rec.msg_type === 'user' || (asks && !tasks.runningSince[taskId.value])) void refresh();
  }

  async function withdraw(inputId: string): Promise<void> {
    const id = taskId.value;
    withdrawing.value = inputId;
    try {
      await api.withdrawInput(id, inputId);
    } catch (e) {
      notifyFailure(e);
    } finally {
      withdrawing.value = '';
    }
    await refresh();
  }

  watch(
    taskId,
    (id) => {
      unsubscribe?.();
      unsubscribe = id ? push.subscribe(id, onRecord) : null;
      queued.value = [];
      void refresh();
    },
    { immediate: true },
  );
  watch(
    () => backend.connected,
    (connected) => connected && void refresh(),
  );
  // A send changes the run: an answer asked before it is out of date; the input may be
  // queued behind a running one.
  const stopActions = tasks.$onAction(({ name, after }) => {
    if (name !== 'send') return;
    changes++;
    after(() => void refresh());
  });
  onScopeDispose(() => {
    unsubscribe?.();
    stopActions();
  });

  return { queued, withdrawing, refresh, withdraw };
}
