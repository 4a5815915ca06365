// Whether the program answers. The lists of the page (projects, shells, providers) are
// requested at start, beside the push channel rather than after it, so the first screen
// does not wait for the stream to open. The channel's opening marks the program
// connected: the first time, lists that could not be fetched are fetched again; after a
// disconnection the page reloads, since anything may have changed while the program was
// away.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { api } from '@/api';
import { push } from '@/api/push';
import { applyLang, langFromServer } from '@/i18n';
import { setReachable } from '@/lib/notify';
import { useTaskStore } from './task';
import { useLlmStore } from './llm';

export const useBackendStore = defineStore('backend', () => {
  const connected = ref(false);
  const everConnected = ref(false);
  const reconnecting = ref(false);
  // Before the channel first opens or fails nothing covers the page: a program that
  // answers in a few milliseconds should not flash the set-up dialog at every start.
  const firstAttempt = ref(true);
  const dialogMode = computed(() => (everConnected.value ? 'disconnected' : 'setup'));
  const showDialog = computed(() => !connected.value && !firstAttempt.value);

  /** Replaced in tests; reloads the page after a reconnection. */
  let reloadPage = () => window.location.reload();
  let lists: Promise<boolean> = Promise.resolve(false);
  let language: Promise<boolean> = Promise.resolve(false);

  /** The program's language; the browser's while the program does not answer. */
  function loadLanguage(): Promise<boolean> {
    return api.langGet().then(
      (l) => (applyLang(langFromServer(l)), true),
      () => (applyLang(langFromServer(navigator.language)), false),
    );
  }

  async function loadLists(): Promise<boolean> {
    const tasks = useTaskStore();
    const results = await Promise.all([tasks.loadProjects(), tasks.loadShells(), useLlmStore().loadAll()]);
    return results.every(Boolean);
  }

  async function markConnected(): Promise<void> {
    reconnecting.value = false;
    firstAttempt.value = false;
    setReachable(true);
    if (everConnected.value && !connected.value) {
      reloadPage();
      return;
    }
    if (connected.value) return;
    connected.value = true;
    everConnected.value = true;
    // Started at once by start(); fetched again when the program was not up yet.
    if (!(await language)) language = loadLanguage();
    if (!(await lists)) lists = loadLists();
    await lists;
  }

  function markDisconnected(): void {
    firstAttempt.value = false;
    connected.value = false;
    setReachable(false);
  }

  /** Opens the push channel and requests the lists; resolves once the language is set. */
  async function start(): Promise<void> {
    push.onOpen = () => void markConnected();
    push.onLost = () => {
      markDisconnected();
      reconnecting.value = false;
    };
    push.open();
    language = loadLanguage();
    lists = loadLists();
    await language;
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
