// One card per command. A command the agent asks for leaves up to three records: the
// assistant record asking for it, the user's note when the approval came with one, and
// the command's result. The page draws one card for the three: the result's transcript
// (or, for a command that never ran, the command alone), with the user's decision and
// note on it: approved, rejected, terminated, or skipped or stopped by the user. The
// stored records decide, so a reload shows the same cards as the live run.
import type { TaskMessage } from '@/api/types';
import { approvalNoteOf, outcomeOf } from './outcome';
import { onlyRunsCommands, toolCalls } from './toolCalls';
import { parseTranscript } from './transcript';

export type DecisionKind = 'approved' | 'rejected' | 'terminated' | 'skipped' | 'stopped';

export interface Decision {
  kind: DecisionKind;
  /** The user's note with the answer ('' when none). */
  note: string;
}

export interface CardPlan {
  /** Not drawn: another record of the same command draws its card. */
  hidden: boolean;
  /** What the user decided for the command: its approval's answer, or its stop. */
  answer?: Decision;
  /** For the result of a command that never ran: the command, drawn alone with the answer. */
  refusedCommand?: string;
}

const isResult = (m: TaskMessage): boolean => m.msg_type === 'command_result' || m.msg_type === 'manual_result';
const hasTranscript = (m: TaskMessage): boolean => isResult(m) && parseTranscript(m.content) !== null;
const callIdOf = (m: TaskMessage): string => String(m.ai_meta?.tool_call_id ?? '');

/**
 * The plan for every record of `messages`, index for index, and the index of the record
 * asking for the command now in flight (the last asking record, with only approval
 * notes after it), or -1.
 */
export function planCommandCards(messages: readonly TaskMessage[]): { plans: CardPlan[]; asking: number } {
  const plans: CardPlan[] = messages.map(() => ({ hidden: false }));
  // The asking record whose calls are still being answered, and the note waiting for
  // the result of one of them.
  let ask = -1;
  // Its calls that have their result already.
  let answered = new Set<number>();
  let note: { index: number; text: string } | null = null;
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    const noteText = approvalNoteOf(m);
    if (noteText !== null) {
      // Shown on the command's card; drawn by itself only when no command asked for it.
      if (ask >= 0) {
        plans[i].hidden = true;
        note = { index: i, text: noteText };
      }
      continue;
    }
    if (onlyRunsCommands(m)) {
      ask = i;
      answered = new Set();
      note = null;
      continue;
    }
    const calls = ask >= 0 ? toolCalls(messages[ask]) : [];
    const id = callIdOf(m);
    // A result names its call; one without a name (an older record) is the next call's.
    // A record naming no call and not a result (the run's own end) belongs to none.
    const at =
      ask < 0 ? -1
      : id ? (isResult(m) || m.msg_type === 'error' ? calls.findIndex((c, k) => c.id === id && !answered.has(k)) : -1)
      : isResult(m) ? calls.findIndex((_, k) => !answered.has(k)) : -1;
    const call = at >= 0 ? calls[at] : undefined;
    if (call) answered.add(at);
    if (!call) {
      if (!isResult(m)) ask = -1;
      note = null;
      continue;
    }
    const outcome = outcomeOf(m);
    const noteNow = note?.text ?? '';
    note = null;
    if (m.ai_meta?.outcome === 'approved') {
      plans[i].answer = { kind: 'approved', note: noteNow };
    } else if (outcome) {
      plans[i].answer = { kind: outcome.kind, note: outcome.note || noteNow };
      plans[i].refusedCommand = call.command;
    } else if (noteNow) {
      // An answer whose result does not say it (written before results carried it).
      plans[i].answer = { kind: 'approved', note: noteNow };
    }
    // The result draws the card: the asking record's own card is not needed when the
    // first command it asked for has a transcript or a refusal.
    if (at === 0 && (hasTranscript(m) || plans[i].refusedCommand !== undefined)) plans[ask].hidden = true;
  }
  // In flight: the last asking record, with nothing after it but its notes.
  let asking = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (onlyRunsCommands(messages[i])) asking = i;
    if (approvalNoteOf(messages[i]) === null) break;
  }
  // A note after it was given with an approval: the command runs now.
  if (asking >= 0 && note) plans[asking].answer = { kind: 'approved', note: note.text };
  return { plans, asking };
}
