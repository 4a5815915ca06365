import { defineStore } from 'pinia';
import { ref } from 'vue';
import { KEYS, storage } from '@/lib/storage';

export type Theme = 'light' | 'dark';

function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.classList.toggle('dark', theme === 'dark');
}

export const useThemeStore = defineStore('theme', () => {
  const theme = ref<Theme>(storage.get(KEYS.theme) === 'dark' ? 'dark' : 'light');
  applyTheme(theme.value);

  function set(next: Theme): void {
    theme.value = next;
    storage.set(KEYS.theme, next);
    applyTheme(next);
  }
  function toggle(): void {
    set(theme.value === 'dark' ? 'light' : 'dark');
  }
  return { theme, set, toggle };
});
