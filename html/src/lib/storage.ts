// The browser-storage keys of the application and typed access to them.

export const KEYS = {
  clientId: 'APP_CLIENT_ID',
  askBeforeRun: 'quill-ask-before-run',
  webSearch: 'quill-enable-web-search',
  inputMode: 'quillmate-task-input-mode',
  theme: 'quill-ui-theme',
  selectedShell: 'selected_shell',
  selectedSsh: 'selected_ssh',
  terminalHeight: 'quillmate-terminal-height',
  expandedProjects: 'quillmate-expanded-projects',
} as const;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage full or blocked: the setting lives for this page only */
  }
}

export const storage = {
  get: read,
  set: write,
  flag(key: string): boolean {
    return read(key) === '1';
  },
  setFlag(key: string, on: boolean): void {
    write(key, on ? '1' : '0');
  },
};

function uuid4(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** The push-channel client id: made once per browser profile. */
export function clientId(): string {
  let id = read(KEYS.clientId);
  if (!id) {
    id = uuid4();
    write(KEYS.clientId, id);
  }
  return id;
}
