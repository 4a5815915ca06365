// Which files the input bar accepts: images and text files, at most 8 pending.

export const MAX_PENDING_FILES = 8;

const TEXT_EXTENSIONS = new Set(
  'txt md json yaml yml csv log go ts js py sql html htm css xml sh bat ps1 vue rs java c cpp h toml ini env jsx tsx'.split(' '),
);

export function isAcceptedFile(file: { name: string; type: string }): boolean {
  const type = (file.type || '').toLowerCase();
  if (type.startsWith('image/')) return true;
  if (type.startsWith('text/') || type === 'application/json' || type === 'application/xml') return true;
  const dot = file.name.lastIndexOf('.');
  const ext = dot >= 0 ? file.name.slice(dot + 1).toLowerCase() : '';
  return TEXT_EXTENSIONS.has(ext);
}

/**
 * Adds files to the pending list: unaccepted ones are dropped, and nothing beyond the
 * limit is added. Returns what was added and what was ignored.
 */
export function addPending<T extends { name: string; type: string }>(
  pending: T[],
  incoming: T[],
): { added: T[]; rejected: T[]; overflow: T[] } {
  const added: T[] = [];
  const rejected: T[] = [];
  const overflow: T[] = [];
  for (const f of incoming) {
    if (!isAcceptedFile(f)) rejected.push(f);
    else if (pending.length + added.length >= MAX_PENDING_FILES) overflow.push(f);
    else added.push(f);
  }
  return { added, rejected, overflow };
}

/** The name of a pasted image: pasted-<milliseconds>.<subtype>. */
export function pastedName(mime: string, now = Date.now()): string {
  const sub = (mime.split('/')[1] || 'png').split(/[+;]/)[0];
  return `pasted-${now}.${sub}`;
}
