// Inline messages under a dialog's fields. A field's message shows once the field has
// been left or a save was tried, not while the user is still typing into it the first
// time; the save button stays disabled while any message stands.
import { computed, reactive, type ComputedRef } from 'vue';
import { t } from '@/i18n';

export interface FieldErrors<K extends string> {
  /** The message to show under each field ('' for none). */
  shown: ComputedRef<Record<K, string>>;
  valid: ComputedRef<boolean>;
  touch: (field: K) => void;
  touchAll: () => void;
  reset: () => void;
}

export function useFieldErrors<K extends string>(check: () => Record<K, string>): FieldErrors<K> {
  const touched = reactive<Record<string, boolean>>({});
  const messages = computed(check);
  const shown = computed(() => {
    const out = {} as Record<K, string>;
    for (const [k, m] of Object.entries(messages.value) as [K, string][]) out[k] = touched[k] ? m : '';
    return out;
  });
  const valid = computed(() => Object.values(messages.value).every((m) => !m));
  return {
    shown,
    valid,
    touch: (field) => void (touched[field] = true),
    touchAll: () => Object.keys(messages.value).forEach((k) => (touched[k] = true)),
    reset: () => Object.keys(touched).forEach((k) => delete touched[k]),
  };
}

/** "{field} is required" when `value` is blank. */
export function requiredMessage(value: string, field: string): string {
  return value.trim() ? '' : t('common.required', { field });
}
