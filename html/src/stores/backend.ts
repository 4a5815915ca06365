// Whether the program answers. The push channel's opening marks it connected: the first
// time the project, shell and provider lists load; after a disconnection the page
// reloads, since anything may have changed while the program was away.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { push } from '@/api/push';
import { useTaskStore } from './task';
import { useLlmStore } from './llm';
import { api } from '@/api';
import { applyLang, langFromServer } from '@/i18n';

export const useBackendStore = defineStore('backend', () => {
  const connected = ref(false);
  const everConnected = ref(false);
  const reconnecting = ref(false);
  const dialogMode = computed(() => (everConnected.value ? 'disconnected' : 'setup'));
  const showDialog = computed(() => !connected.value);

  /** Replaced in tests; reloads the page after a reconnection. */
  let reloadPage = () => window.location.reload();

  async function markConnected(): Promise<void> {
    reconnecting.value = false;
    if (everConnected.value && !connected.value) {
      reloadPage();
      return;
    }
    if (connected.value) return;
    connected.value = true;
    everConnected.value = true;
    const tasks = useTaskStore();
    api.langGet().then((l) => applyLang(langFromServer(l)), () => {});
    await Promise.allSettled([tasks.loadProjects(), tasks.loadShells()]);
    await useLlmStore().loadAll();
  }

  function markDisconnected(): void {
    connected.value = false;
  }

  function start(): void {
    push.onOpen = () => void markConnected();
    push.onLost = () => {
      markDisconnected();
      reconnecting.value = false;
    };
    push.open();
  }

  function reconnect(): void {
    reconnecting.value = true;
    push.reconnect();
  }

  function setReloader(fn: () => void): void {
    reloadPage = fn;
  }

  return { connected, everConnected, reconnecting, dialogMode, showDialog, markConnected, markDisconnected, start, reconnect, setReloader };
});
