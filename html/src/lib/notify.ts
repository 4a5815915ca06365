// Short notices at the top: green for success, red for errors (long errors stay until
// dismissed).
import { ElMessage } from '@/ui/element';

export function notifySuccess(text: string): void {
  ElMessage({ type: 'success', message: text, duration: 2500, grouping: true });
}

export function notifyError(text: string): void {
  const long = text.length > 120;
  ElMessage({ type: 'error', message: text, duration: long ? 0 : 5000, showClose: true, grouping: true });
}

export function notifyWarning(text: string): void {
  ElMessage({ type: 'warning', message: text, duration: 4000, grouping: true });
}

/** Shows the error of a failed call (anything thrown) as a red notice. */
export function notifyFailure(e: unknown): void {
  notifyError(e instanceof Error ? e.message : String(e));
}
