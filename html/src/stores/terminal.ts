import { defineStore } from 'pinia';
import { ref } from 'vue';

// The interactive terminal's hand-over: the connect dialog has already posted
// /shell/pty/connect for this task, so the panel goes straight to the WebSocket.
export const useTerminalStore = defineStore('terminal', () => {
  const justConnected = ref('');
  return { justConnected };
});
