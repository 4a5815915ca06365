// Turning "error" records into readable cards: a failed tool call, an HTTP failure of
// the model service (with the provider's own message and a hint by kind), the step
// limit, or plain text. What the record is comes from its fields (its "outcome", the
// step-limit flag), never from the system's Chinese text; the text gives the details.
import type { AiMeta } from '@/api/types';

export type ErrorHint = 'freeTier' | 'quota' | 'auth' | 'rateLimit' | 'modelNotFound' | 'generic';

export type ErrorCard =
  | { kind: 'tool'; summary: string; toolName: string; command: string; callJson: string }
  | { kind: 'http'; code: number; message: string; bodyJson: string; hint: ErrorHint }
  | { kind: 'maxSteps'; text: string }
  | { kind: 'text'; text: string };

function pretty(text: string): string | null {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return null;
  }
}

/** The provider's message inside an error body ({"error": {"message"}} and its cousins). */
function providerMessage(body: string): string {
  let v: any;
  try {
    v = JSON.parse(body);
  } catch {
    return body.trim();
  }
  const pick = (o: any): string | null => {
    if (!o || typeof o !== 'object') return typeof o === 'string' && o.trim() ? o.trim() : null;
    for (const k of ['message', 'msg', 'error_msg', 'detail']) if (typeof o[k] === 'string' && o[k].trim()) return o[k].trim();
    return null;
  };
  return pick(v?.error) ?? pick(v) ?? body.trim();
}

export function errorHint(code: number, body: string): ErrorHint {
  const b = body.toLowerCase();
  if (/free[ _-]?tier|freetieronly|免费额度/.test(b)) return 'freeTier';
  if (/insufficient[_ ]quota|quota|balance|arrearage|余额|额度/.test(b) || code === 402) return 'quota';
  if (code === 401 || code === 403 || /invalid[_ ]api[_ ]key|unauthori[sz]ed|authentication|incorrect api key/.test(b))
    return 'auth';
  if (code === 429 || /rate[_ ]?limit|too many requests/.test(b)) return 'rateLimit';
  if (/model[_ ]not[_ ]found|model .*(does not exist|not found)|no such model|模型不存在/.test(b) || code === 404)
    return 'modelNotFound';
  return 'generic';
}

const HTTP_RE = /^(?:OpenAI 兼容 API |[A-Za-z]+ )?(?:API )?HTTP (\d{3}):\s?([\s\S]*)$/;

export function parseErrorCard(content: string, meta: AiMeta | null | undefined = null): ErrorCard {
  const text = (content ?? '').trim();
  if (meta?.max_steps_reached || meta?.outcome === 'max_steps') return { kind: 'maxSteps', text };

  if (meta?.outcome === 'tool_error' && text.includes(', 错误:')) {
    const cut = text.indexOf(', 错误:');
    const call = text.slice('调用:'.length, cut).trim();
    const summary = text.slice(cut + ', 错误:'.length).trim();
    let toolName = '';
    let command = '';
    try {
      const fn = JSON.parse(call);
      toolName = typeof fn.name === 'string' ? fn.name : '';
      const args = typeof fn.arguments === 'string' ? JSON.parse(fn.arguments) : fn.arguments;
      if (args && typeof args.command === 'string') command = args.command;
    } catch {
      /* a call that is not JSON shows as it came */
    }
    return { kind: 'tool', summary, toolName, command, callJson: pretty(call) ?? call };
  }

  const m = HTTP_RE.exec(text);
  if (m) {
    const code = Number(m[1]);
    const body = m[2].trim();
    return { kind: 'http', code, message: providerMessage(body), bodyJson: pretty(body) ?? body, hint: errorHint(code, body) };
  }
  return { kind: 'text', text };
}
