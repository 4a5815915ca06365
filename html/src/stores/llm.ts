// Providers, the model catalogue, the capability map and the selected model.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { api } from '@/api';
import type { CatalogEntry, ModelConfig, ProviderPublic, SelectedModel } from '@/api/types';
import { notifyFailure } from '@/lib/notify';

export interface ModelChoice {
  providerId: string;
  baseUrl: string;
  model: string;
}

const MIMO_HOST = /xiaomimimo\.com/i;

export function isTtsModel(model: string, caps: ModelConfig | undefined): boolean {
  if (caps?.tts) return true;
  const m = model.toLowerCase();
  return m.includes('-tts') || m.endsWith('tts');
}

export function isMimoBaseUrl(url: string): boolean {
  return MIMO_HOST.test(url);
}

export const useLlmStore = defineStore('llm', () => {
  const providers = ref<ProviderPublic[]>([]);
  const catalog = ref<CatalogEntry[]>([]);
  const modelConfigs = ref<Record<string, ModelConfig>>({});
  const serverSelected = ref<SelectedModel | null>(null);
  const selected = ref<ModelChoice | null>(null);
  const loadingProviders = ref(false);
  const loadingCatalog = ref(false);
  const loaded = ref(false);

  const hasProvider = computed(() => providers.value.length > 0);

  /** The server's choice when the catalogue has it, else the first model listed. */
  function pickSelection(): void {
    const s = serverSelected.value;
    if (s?.model) {
      for (const e of catalog.value) {
        const sameProvider = s.provider_id ? e.provider_id === s.provider_id : e.base_url === s.base_url;
        if (sameProvider && e.models.includes(s.model)) {
          selected.value = { providerId: e.provider_id, baseUrl: e.base_url, model: s.model };
          return;
        }
      }
    }
    const first = catalog.value.find((e) => e.models.length > 0);
    selected.value = first ? { providerId: first.provider_id, baseUrl: first.base_url, model: first.models[0] } : null;
  }

  async function loadProviders(): Promise<boolean> {
    loadingProviders.value = true;
    try {
      providers.value = await api.llmList();
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    } finally {
      loadingProviders.value = false;
    }
  }

  async function loadCatalog(): Promise<boolean> {
    loadingCatalog.value = true;
    try {
      const a = await api.llmCatalog();
      catalog.value = a.catalog;
      modelConfigs.value = a.modelConfigs;
      serverSelected.value = a.selected;
      pickSelection();
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    } finally {
      loadingCatalog.value = false;
    }
  }

  /** Providers and catalogue; true when both arrived. */
  async function loadAll(): Promise<boolean> {
    const [listed, catalogued] = await Promise.all([loadProviders(), loadCatalog()]);
    // "Loaded" is what the no-provider notice waits for: the provider list is known.
    if (listed) loaded.value = true;
    return listed && catalogued;
  }

  async function deleteProvider(providerId: string): Promise<void> {
    await api.llmDelete(providerId);
    await loadAll();
  }

  async function select(choice: ModelChoice): Promise<void> {
    selected.value = choice;
    try {
      const a = await api.llmSelect(choice.providerId, choice.baseUrl, choice.model);
      if (a.selected_model) serverSelected.value = a.selected_model as SelectedModel;
    } catch (e) {
      notifyFailure(e);
    }
  }

  function capabilities(model: string): ModelConfig {
    return modelConfigs.value[model] ?? {};
  }

  /** The selected model speaks and its provider is the MiMo service: the speech dialog. */
  const selectedIsMimoTts = computed(() => {
    const s = selected.value;
    return Boolean(s && isTtsModel(s.model, modelConfigs.value[s.model]) && isMimoBaseUrl(s.baseUrl));
  });

  return {
    providers, catalog, modelConfigs, serverSelected, selected, loadingProviders, loadingCatalog, loaded, hasProvider,
    loadProviders, loadCatalog, loadAll, deleteProvider, select, capabilities, selectedIsMimoTts, pickSelection,
  };
});
