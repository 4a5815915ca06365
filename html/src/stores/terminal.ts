import { defineStore } from 'pinia';
import { ref } from 'vue';

// The interactive terminal's hand-overs between the controls that open it and its panel:
// - justConnected: the connect dialog has already posted /shell/pty/connect for this
//   task, so the panel goes straight to the WebSocket;
// - focusFor: the user opened the panel of this task, so its terminal takes the keyboard
//   once connected. A panel that opens by itself (its task has a terminal) leaves the
//   keyboard where it is.
export const useTerminalStore = defineStore('terminal', () => {
  const justConnected = ref('');
  const focusFor = ref('');
  return { justConnected, focusFor };
});
