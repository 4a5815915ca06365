// Sending a text again as a new input of the selected task, with the model and mode the
// input bar has now: an edited message, or the question of an answer to regenerate.
// Earlier records stay as they are (the conversation is history, not a draft).
import { useI18n } from 'vue-i18n';
import { useTaskStore } from '@/stores/task';
import { useLlmStore } from '@/stores/llm';
import { useTaskInputStore } from '@/stores/taskInput';
import { useDialogsStore } from '@/stores/dialogs';
import { notifyWarning } from '@/lib/notify';
import type { TaskMessage } from '@/api/types';
import { parseSpeechInput } from '@/lib/speech';

/** The user input an answer at `index` of `list` replies to: the last one before it. */
export function questionOf(list: TaskMessage[], index: number): TaskMessage | null {
  for (let i = index - 1; i >= 0; i--) {
    if (list[i].msg_type === 'user') return list[i];
  }
  return null;
}

/** Whether a user record can be sent again as text (speech inputs are written by a dialog). */
export function canResend(m: TaskMessage): boolean {
  return m.msg_type === 'user' && Boolean(m.content.trim()) && !parseSpeechInput(m.content);
}

export function useResend() {
  const { t } = useI18n();
  const tasks = useTaskStore();
  const llm = useLlmStore();
  const input = useTaskInputStore();
  const dialogs = useDialogsStore();

  /** Sends `text`; false when it was not sent (a run is going, no model, a dialog first). */
  async function resend(text: string): Promise<boolean> {
    const command = text.trim();
    if (!command) return false;
    if (tasks.tasking) {
      notifyWarning(t('messageActions.busy'));
      return false;
    }
    const model = llm.selected;
    if (!model) {
      notifyWarning(t('modelPicker.selectFirst'));
      return false;
    }
    if (llm.selectedIsMimoTts) {
      notifyWarning(t('messageActions.noSpeech'));
      return false;
    }
    const go = () =>
      tasks.send({ command, clean_context: false, provider_id: model.providerId, model: model.model, mode: input.mode, attachment_ids: [] });
    if (input.mode === 'task' && !tasks.selectedShell) {
      dialogs.openConnect('ai', () => void go());
      return false;
    }
    return go();
  }

  return { resend };
}
