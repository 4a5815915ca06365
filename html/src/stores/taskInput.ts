// The input box's text and pending files, reachable from outside the input bar: pushed
// user records clear it, selection actions append to it, screenshots add images.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { addPending } from '@/lib/attachments';
import { KEYS, storage } from '@/lib/storage';
import { notifyWarning } from '@/lib/notify';
import { t } from '@/i18n';

export const useTaskInputStore = defineStore('taskInput', () => {
  const text = ref('');
  const files = ref<File[]>([]);
  const focusToken = ref(0);
  // "ask" or "task"; task mode is offered only with a connected shell.
  const mode = ref<'ask' | 'task'>('ask');
  const cleanContext = ref(false);

  /** The stored mode when the task has a shell, else ask mode. */
  function restoreMode(hasShell: boolean): void {
    mode.value = hasShell && storage.get(KEYS.inputMode) === 'task' ? 'task' : 'ask';
  }

  function setMode(next: 'ask' | 'task'): void {
    mode.value = next;
    storage.set(KEYS.inputMode, next);
  }

  function clearText(): void {
    text.value = '';
  }

  function append(more: string): void {
    text.value = text.value ? `${text.value}\n${more}` : more;
    focusToken.value++;
  }

  function addFiles(incoming: File[]): void {
    const { added, rejected, overflow } = addPending(files.value, incoming);
    files.value = [...files.value, ...added];
    for (const f of rejected) notifyWarning(t('messageInput.unsupportedFile', { name: f.name }));
    if (overflow.length) notifyWarning(t('messageInput.tooManyFiles'));
  }

  function removeFile(index: number): void {
    files.value = files.value.filter((_, i) => i !== index);
  }

  function clearFiles(): void {
    files.value = [];
  }

  function focus(): void {
    focusToken.value++;
  }

  return { text, files, focusToken, mode, cleanContext, restoreMode, setMode, clearText, append, addFiles, removeFile, clearFiles, focus };
});
