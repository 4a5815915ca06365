// Small display formats shared by several components.

/** Below one second in ms, else seconds with two decimals. Input in nanoseconds. */
export function formatDuration(ns: number): string {
  const ms = ns / 1e6;
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${(ms / 1000).toFixed(2)} s`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export interface MessageStats {
  promptCount: number;
  evalCount: number;
  /** tokens per second of generation, or null when no generation time is known */
  speed: number | null;
  totalDuration: number | null;
}

/** Statistics of an answer from its ai_meta, or null when it carries none. */
export function messageStats(meta: Record<string, any> | null | undefined): MessageStats | null {
  if (!meta) return null;
  const promptCount = Number(meta.prompt_eval_count) || 0;
  const evalCount = Number(meta.eval_count) || 0;
  const evalDuration = Number(meta.eval_duration) || 0;
  const total = Number(meta.total_duration) || 0;
  if (!promptCount && !evalCount && !total) return null;
  return {
    promptCount,
    evalCount,
    speed: evalDuration > 0 && evalCount > 0 ? evalCount / (evalDuration / 1e9) : null,
    totalDuration: total > 0 ? total : null,
  };
}
