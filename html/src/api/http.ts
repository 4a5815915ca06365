// The transport to the program: every API call is a JSON object answered with a JSON
// object; an "error" key means the call failed. The server address is absolute, so the
// page also works when served from elsewhere (a development server, another site).

/**
 * The program's address: the build's VITE_QMT_SERVER when set; else the page's own origin
 * when the program served it (127.0.0.1 on the port it was started with, --port); else
 * (the development server on 9001, a page from another site) the default 7005.
 */
export function serverOriginFor(configured: string | undefined, here: Pick<Location, 'protocol' | 'hostname' | 'port' | 'origin'> | null): string {
  if (configured) return configured.replace(/\/+$/, '');
  if (here && here.protocol === 'http:' && here.hostname === '127.0.0.1' && here.port !== '9001') return here.origin;
  return 'http://127.0.0.1:7005';
}

export const SERVER_ORIGIN: string = serverOriginFor(
  import.meta.env.VITE_QMT_SERVER,
  typeof window === 'undefined' ? null : window.location,
);
export const API_BASE = `${SERVER_ORIGIN}/api`;
export const WS_ORIGIN = SERVER_ORIGIN.replace(/^http/, 'ws');

/**
 * The stable name of a failure beside the server's text ("no_session", "not_found", …):
 * the page decides by it, never by the text, which is the server's own and in Chinese.
 */
export type ErrorCodeName =
  | 'other'
  | 'cancelled'
  | 'not_found'
  | 'timeout'
  | 'busy'
  | 'invalid'
  | 'unavailable'
  | 'no_session'
  | 'wezterm_not_installed'
  | 'disk_full'
  | 'navigated'
  | '';

/** A failed call: the server's "error" text, or the network failure's message. */
export class ApiError extends Error {
  /** The answer's "code"; empty when the server sent none or never answered. */
  readonly code: ErrorCodeName;

  constructor(
    message: string,
    /** The whole answer object, when the server answered (e.g. "shell" beside "会话已存在"). */
    readonly body: Record<string, unknown> | null = null,
    /** True when the request never got an answer (program not reachable). */
    readonly network = false,
  ) {
    super(message);
    this.code = typeof body?.code === 'string' ? (body.code as ErrorCodeName) : '';
  }
}

export type Answer = Record<string, any>;

async function decode(res: Response): Promise<Answer> {
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    throw new ApiError(`HTTP ${res.status}`);
  }
  if (!body || typeof body !== 'object') throw new ApiError(`HTTP ${res.status}`);
  const obj = body as Answer;
  // The 404 object of a route the program does not serve (yet): {"code", "message", "path"}.
  if (res.status === 404 && obj.message && obj.path) throw new ApiError(`${obj.message}: ${obj.path}`, obj);
  if (typeof obj.error === 'string' || (obj.error && typeof obj.error === 'object')) {
    throw new ApiError(typeof obj.error === 'string' ? obj.error : JSON.stringify(obj.error), obj);
  }
  return obj;
}

async function send(path: string, init: RequestInit): Promise<Answer> {
  let res: Response;
  try {
    res = await fetch(API_BASE + path, init);
  } catch (e) {
    throw new ApiError(e instanceof Error ? e.message : String(e), null, true);
  }
  return decode(res);
}

export function post(path: string, payload?: object): Promise<Answer> {
  return send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload ?? {}),
  });
}

export function get(path: string): Promise<Answer> {
  return send(path, { method: 'GET' });
}

export function postForm(path: string, form: FormData): Promise<Answer> {
  return send(path, { method: 'POST', body: form });
}

/** Makes a path the server gave ("/task/attachment/…") absolute against the API base. */
export function absoluteUrl(url: string): string {
  if (!url) return url;
  if (/^(https?:|data:|blob:)/i.test(url)) return url;
  if (url.startsWith('/api/')) return SERVER_ORIGIN + url;
  if (url.startsWith('/')) return API_BASE + url;
  return url;
}
