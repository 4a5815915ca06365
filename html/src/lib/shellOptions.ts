// The shell kinds offered by the connect dialog. The program says which kinds it can
// start (GET /system/shell-kinds); a program without that route gets the full list.

export interface ShellOption {
  label: string;
  value: string;
}

export const DEFAULT_SHELL_OPTIONS: ShellOption[] = [
  { label: 'CMD', value: 'cmd' },
  { label: 'POWERSHELL', value: 'powershell' },
  { label: 'PWSH', value: 'pwsh' },
  { label: 'WSL', value: 'wsl' },
  { label: 'MSYS2 UCRT64', value: 'msys2 ucrt64' },
  { label: 'SSH', value: 'ssh' },
];

export const DEFAULT_SHELL = 'ssh';

/** The option a stored choice names: matched against values and lower-cased labels. */
export function matchShellOption(options: ShellOption[], stored: string | null): ShellOption | null {
  if (!stored) return null;
  const want = stored.trim().toLowerCase();
  return options.find((o) => o.value === stored || o.value === want || o.label.toLowerCase() === want) ?? null;
}

/**
 * The initial choice: the stored one when offered, else "ssh", else the first offered.
 * SSH is never the choice made for the user while no SSH host exists: then the first
 * other kind is.
 */
export function initialShell(options: ShellOption[], stored: string | null, hasSshHost = true): string {
  const usable = hasSshHost ? options : options.filter((o) => o.value !== DEFAULT_SHELL);
  const hit = matchShellOption(usable, stored);
  if (hit) return hit.value;
  if (usable.some((o) => o.value === DEFAULT_SHELL)) return DEFAULT_SHELL;
  return usable[0]?.value ?? options[0]?.value ?? DEFAULT_SHELL;
}

/** The key of the remembered working directory: the lower-cased kind, or "ssh:<index>". */
export function workDirKey(kind: string, sshIndex: number): string {
  const k = kind.trim().toLowerCase();
  return k === 'ssh' ? `ssh:${sshIndex}` : k;
}
