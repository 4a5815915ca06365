// A dialog that opens puts the keyboard in its first field, not on the dialog itself,
// so the user can type at once. Use as the dialog's @opened handler.
export function focusFirstField(dialogBody: HTMLElement | null | undefined): void {
  const field = dialogBody?.querySelector<HTMLElement>(
    'input:not([type=hidden]):not([disabled]):not([readonly]), textarea:not([disabled]), [role="combobox"]:not([aria-disabled="true"])',
  );
  field?.focus();
}
