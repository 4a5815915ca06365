// Which application-wide dialog is open, with what it edits.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import type { ProjectRecord, TaskRecord } from '@/api/types';

export type ConnectTarget = 'ai' | 'pty';

export const useDialogsStore = defineStore('dialogs', () => {
  const project = ref<{ open: boolean; record: ProjectRecord | null }>({ open: false, record: null });
  const task = ref<{ open: boolean; record: TaskRecord | null; projectId: string }>({ open: false, record: null, projectId: '' });
  const connect = ref<{ open: boolean; target: ConnectTarget; then: (() => void) | null }>({ open: false, target: 'ai', then: null });
  const wezGuide = ref(false);

  function openProject(record: ProjectRecord | null = null): void {
    project.value = { open: true, record };
  }
  function openTask(projectId: string, record: TaskRecord | null = null): void {
    task.value = { open: true, record, projectId };
  }
  /** `then` runs after a successful connection (e.g. the send that needed a shell). */
  function openConnect(target: ConnectTarget, then: (() => void) | null = null): void {
    connect.value = { open: true, target, then };
  }
  return { project, task, connect, wezGuide, openProject, openTask, openConnect };
});
