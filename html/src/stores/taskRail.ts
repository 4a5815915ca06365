// The page actions offered to the side rail, and the panel state they toggle.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { KEYS, storage } from '@/lib/storage';

export const useTaskRailStore = defineStore('taskRail', () => {
  const terminalVisible = ref(false);
  const terminalHeight = ref(Number(storage.get(KEYS.terminalHeight)) || 300);
  // Set by the task page: scrolling the conversation.
  const scrollTop = ref<() => void>(() => {});
  const scrollBottom = ref<() => void>(() => {});

  function setTerminalHeight(px: number): void {
    terminalHeight.value = Math.round(px);
    storage.set(KEYS.terminalHeight, String(terminalHeight.value));
  }

  return { terminalVisible, terminalHeight, scrollTop, scrollBottom, setTerminalHeight };
});
