// Reading command transcripts back into command, output and status. Two layouts:
//   "[Command]: <cmd>\n<output>\n\n[Finished] Exit Code: <n> …"   (the shell's transcript)
//   "【命令】<cmd>\n<output>\n\n【结束】退出码: <n> …"                  (the agent's result)

export type CommandStatus = 'success' | 'warning' | 'error';

export interface ParsedTranscript {
  command: string;
  output: string;
  /** The status line after the finish marker ("Exit Code: 0 (1.2s)"). */
  footer: string;
  status: CommandStatus;
  /** The exit code when the footer names one. */
  exitCode: number | null;
}

const LAYOUTS = [
  { start: '[Command]: ', end: '\n\n[Finished]' },
  { start: '【命令】', end: '\n\n【结束】' },
];

/** The status a footer text stands for. */
export function footerStatus(footer: string): { status: CommandStatus; exitCode: number | null } {
  const code = /(?:Exit Code|退出码)\s*[:：]\s*(-?\d+)/i.exec(footer);
  if (code) {
    const n = Number(code[1]);
    return { status: n === 0 ? 'success' : 'warning', exitCode: n };
  }
  return { status: 'error', exitCode: null };
}

export function parseTranscript(content: string): ParsedTranscript | null {
  if (typeof content !== 'string') return null;
  const text = content.replace(/\r\n/g, '\n');
  for (const { start, end } of LAYOUTS) {
    const s = text.indexOf(start);
    if (s < 0 || text.slice(0, s).trim() !== '') continue;
    const e = text.lastIndexOf(end);
    if (e < s) continue;
    const body = text.slice(s + start.length, e);
    const nl = body.indexOf('\n');
    const command = (nl < 0 ? body : body.slice(0, nl)).trim();
    // The shell's layout puts a blank line between the command and its output.
    const output = nl < 0 ? '' : body.slice(nl + 1).replace(/^\n/, '').replace(/\n+$/, '');
    const footer = text.slice(e + end.length).trim().replace(/^[:：]\s*/, '');
    // An error word wins over an exit code: "超时" / "timeout" after a killed command.
    if (/超时|错误|失败|error|timeout|timed out/i.test(footer)) {
      const code = footerStatus(footer).exitCode;
      return { command, output, footer, status: 'error', exitCode: code };
    }
    return { command, output, footer, ...footerStatus(footer) };
  }
  return null;
}
