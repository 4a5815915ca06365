// A dialog that opens puts the keyboard in its first text field, not on the dialog
// itself, so the user can type at once. Choosers (selects) are skipped: they open on a
// key and keep Escape for themselves. Use as the dialog's @opened handler.
export function focusFirstField(dialogBody: HTMLElement | null | undefined): void {
  const fields = dialogBody?.querySelectorAll<HTMLElement>('input:not([type=hidden]):not([disabled]):not([readonly]), textarea:not([disabled])') ?? [];
  const field = [...fields].find((f) => !f.closest('.el-select') && f.getAttribute('role') !== 'combobox');
  field?.focus();
}
