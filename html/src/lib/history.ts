// Walking through the task's own earlier inputs with Up and Down, newest first and
// without duplicates; leaving the walk restores the text typed before it.

export class InputHistory {
  private entries: string[] = [];
  private index = -1; // -1: not walking
  private draft = '';

  /** The user inputs of the task, oldest first. */
  setInputs(inputs: string[]): void {
    const seen = new Set<string>();
    const out: string[] = [];
    for (let i = inputs.length - 1; i >= 0; i--) {
      const v = inputs[i];
      if (!v.trim() || seen.has(v)) continue;
      seen.add(v);
      out.push(v);
    }
    // The same inputs again (the list was only touched): a walk in progress goes on.
    if (out.length === this.entries.length && out.every((v, i) => v === this.entries[i])) return;
    this.entries = out;
    this.index = -1;
  }

  get walking(): boolean {
    return this.index >= 0;
  }

  /** Up: the next older input, or null when there is none. */
  older(current: string): string | null {
    if (this.index + 1 >= this.entries.length) return null;
    if (this.index < 0) this.draft = current;
    this.index++;
    return this.entries[this.index];
  }

  /** Down: the next newer input; past the newest, the draft typed before the walk. */
  newer(): string | null {
    if (this.index < 0) return null;
    this.index--;
    return this.index < 0 ? this.draft : this.entries[this.index];
  }

  reset(): void {
    this.index = -1;
  }
}
