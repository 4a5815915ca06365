// The push channel: one EventSource on /api/push?client_id=…, whose events are
// {"type": T, T: payload}. Views subscribe per type (the task page with its task id).
// Opening marks the program reachable; an error while the stream is not open marks it
// unreachable. The browser reconnects an interrupted stream by itself; a stream the
// browser gave up on is opened again after a short wait.
import { API_BASE } from './http';
import { clientId } from '@/lib/storage';

type Handler = (payload: any) => void;

const RETRY_MS = 2000;

export class PushChannel {
  private source: EventSource | null = null;
  private handlers = new Map<string, Set<Handler>>();
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  /** Called when the stream opens, and when it fails while not open. */
  onOpen: () => void = () => {};
  onLost: () => void = () => {};

  constructor(private readonly url = `${API_BASE}/push?client_id=${encodeURIComponent(clientId())}`) {}

  open(): void {
    this.close();
    const es = new EventSource(this.url);
    this.source = es;
    es.onopen = () => {
      if (this.source === es) this.onOpen();
    };
    es.onerror = () => {
      if (this.source !== es || es.readyState === EventSource.OPEN) return;
      this.onLost();
      if (es.readyState === EventSource.CLOSED) this.scheduleRetry();
    };
    es.onmessage = (ev) => this.dispatch(ev.data);
  }

  /** Closes and opens the stream at once (the backend dialog's button). */
  reconnect(): void {
    this.open();
  }

  close(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    if (this.source) {
      this.source.onopen = this.source.onerror = this.source.onmessage = null;
      this.source.close();
      this.source = null;
    }
  }

  subscribe(type: string, handler: Handler): () => void {
    let set = this.handlers.get(type);
    if (!set) this.handlers.set(type, (set = new Set()));
    set.add(handler);
    return () => {
      set!.delete(handler);
      if (!set!.size) this.handlers.delete(type);
    };
  }

  /** Hands one event's data to the subscribers of its type. */
  dispatch(data: string): void {
    let event: any;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    const type = event && typeof event.type === 'string' ? event.type : '';
    if (!type) return;
    if (type === 'error') {
      console.warn('push error event', event.error);
      return;
    }
    for (const h of [...(this.handlers.get(type) ?? [])]) h(event[type]);
  }

  private scheduleRetry(): void {
    if (this.retryTimer) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.open();
    }, RETRY_MS);
  }
}

/** The application's one push channel. */
export const push = new PushChannel();
