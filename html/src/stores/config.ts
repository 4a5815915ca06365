import { defineStore } from 'pinia';
import { ref } from 'vue';
import { api } from '@/api';
import type { ConfigPublic } from '@/api/types';
import { t } from '@/i18n';
import { notifyFailure, notifySuccess } from '@/lib/notify';

export const useConfigStore = defineStore('config', () => {
  const config = ref<ConfigPublic | null>(null);
  const loading = ref(false);
  const saving = ref(false);

  async function load(): Promise<boolean> {
    loading.value = true;
    try {
      config.value = await api.configGet();
      return true;
    } catch (e) {
      notifyFailure(e);
      return false;
    } finally {
      loading.value = false;
    }
  }

  /** Saves one of the three forms; true on success. */
  async function save(payload: Record<string, unknown>): Promise<boolean> {
    saving.value = true;
    try {
      const a = await api.configSave(payload);
      if (a.config) config.value = a.config;
      notifySuccess(a.message || t('pageSettings.configSaved'));
      return true;
    } catch (e) {
      // A database change that saved but could not connect still returns the new view.
      const body = (e as { body?: Record<string, unknown> }).body;
      if (body?.config) config.value = body.config as ConfigPublic;
      notifyFailure(e);
      return false;
    } finally {
      saving.value = false;
    }
  }

  /** The configured step maximum, 100 when not positive. */
  function maxSteps(): number {
    const n = Number(config.value?.ai_max_step);
    return n > 0 ? n : 100;
  }

  return { config, loading, saving, load, save, maxSteps };
});
