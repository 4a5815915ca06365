// How the server ended a call or a run, read from the record's "outcome" field (never
// from its text, which is the system's own and in Chinese): the page shows its own
// wording in the interface's language, once, with a status chip.
import type { TaskMessage } from '@/api/types';

export type OutcomeKind = 'rejected' | 'terminated' | 'skipped' | 'stopped';

export interface OutcomeView {
  kind: OutcomeKind;
  /** The user's note that came with the answer, when there was one. */
  note: string;
}

const SHOWN: readonly string[] = ['rejected', 'terminated', 'skipped', 'stopped'];

/** The user's note inside a text the server wrote around it (after its label). */
function noteAfter(text: string, label: string): string {
  const at = text.indexOf(label);
  if (at < 0) return '';
  const rest = text.slice(at + label.length);
  const end = rest.indexOf('\n');
  return (end < 0 ? rest : rest.slice(0, end)).trim();
}

/** The outcome a result or error record shows as a chip, or null for an ordinary record. */
export function outcomeOf(rec: TaskMessage): OutcomeView | null {
  const outcome = rec.ai_meta?.outcome;
  if (typeof outcome !== 'string' || !SHOWN.includes(outcome)) return null;
  const kind = outcome as OutcomeKind;
  const note = kind === 'rejected' || kind === 'terminated' ? noteAfter(rec.content ?? '', '用户说明: ') : '';
  return { kind, note };
}

/**
 * The note of an approval answer ("user" record with outcome "approval_note"), or null
 * when the record is not one. Its answer is shown by the card of the command.
 */
export function approvalNoteOf(rec: TaskMessage): string | null {
  if (rec.msg_type !== 'user' || rec.ai_meta?.outcome !== 'approval_note') return null;
  return noteAfter(rec.content ?? '', '补充说明: ');
}
