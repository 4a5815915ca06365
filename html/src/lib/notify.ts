// Short notices at the top: green for success, red for errors (long errors stay until
// dismissed).
import { ElMessage } from '@/ui/element';
import { ApiError } from '@/api/http';
import { t } from '@/i18n';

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

// Whether the program answers the push channel. While it does not, the backend dialog
// says so, and calls failing for the same reason add no notices beneath it.
let reachable = false;

export function setReachable(on: boolean): void {
  reachable = on;
}

/**
 * Shows the error of a failed call (anything thrown) as a red notice: an unreachable
 * program and a route the program does not serve (yet) get their own wording.
 */
export function notifyFailure(e: unknown): void {
  if (e instanceof ApiError && e.network) {
    if (reachable) notifyError(t('networkError.unreachable', { error: e.message }));
  } else if (e instanceof ApiError && e.body?.code === 404) notifyWarning(t('common.notAvailable', { error: e.message }));
  else notifyError(e instanceof Error ? e.message : String(e));
}
