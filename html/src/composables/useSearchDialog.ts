// Whether the search dialog is open: one for the whole application, opened from the
// side menu's button or Ctrl+Shift+F (Ctrl+K stays with the input box).
import { onBeforeUnmount, onMounted, ref } from 'vue';

const open = ref(false);

export function useSearchDialog() {
  return {
    open,
    show: () => (open.value = true),
    hide: () => (open.value = false),
  };
}

/** Ctrl+Shift+F (or Cmd+Shift+F) */
export function isSearchShortcut(ev: KeyboardEvent): boolean {
  return (ev.ctrlKey || ev.metaKey) && ev.shiftKey && !ev.altKey && ev.key.toLowerCase() === 'f';
}

/** Opens the dialog on its shortcut while the calling component is mounted. */
export function useSearchShortcut(): void {
  const onKey = (ev: KeyboardEvent): void => {
    if (!isSearchShortcut(ev)) return;
    ev.preventDefault();
    open.value = true;
  };
  onMounted(() => window.addEventListener('keydown', onKey));
  onBeforeUnmount(() => window.removeEventListener('keydown', onKey));
}
