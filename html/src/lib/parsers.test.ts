import { describe, expect, it } from 'vitest';
import { parseTranscript } from './transcript';
import { parseErrorCard } from './errorCard';
import { addPending, isAcceptedFile, pastedName } from './attachments';
import { initialShell, matchShellOption, DEFAULT_SHELL_OPTIONS, workDirKey } from './shellOptions';
import { InputHistory } from './history';
import { parseSpeechInput } from './speech';
import { formatDuration, messageStats } from './format';

describe('parseTranscript', () => {
  const cases: [string, string, Partial<ReturnType<typeof parseTranscript>> | null][] = [
    ['shell layout with output', '[Command]: ls -a\n\na\nb\n\n[Finished] Exit Code: 0', { command: 'ls -a', output: 'a\nb', status: 'success', exitCode: 0 }],
    ['no output', '[Command]: true\n\n[Finished] Exit Code: 0', { command: 'true', output: '', status: 'success' }],
    ['non-zero exit is a warning', '[Command]: false\n\n[Finished] Exit Code: 1', { status: 'warning', exitCode: 1 }],
    ['time-out is an error', '[Command]: sleep 99\n\npartial\n\n[Finished]: 命令超时（30s）', { status: 'error', footer: '命令超时（30s）', output: 'partial' }],
    ['error text is an error', '[Command]: x\n\n[Finished]: exec error: boom', { status: 'error' }],
    ['agent layout', '【命令】echo hi\nhi\n\n【结束】退出码: 0', { command: 'echo hi', output: 'hi', status: 'success' }],
    ['agent layout, failure word wins over the code', '【命令】make\nerr\n\n【结束】退出码: 2 失败', { status: 'error', exitCode: 2 }],
    ['status without a code is an error', '【命令】x\n\n【结束】???', { status: 'error', exitCode: null }],
    ['output holding the end mark keeps it', '[Command]: cat f\n\nline\n\n[Finished] fake\nmore\n\n[Finished] Exit Code: 0', { output: 'line\n\n[Finished] fake\nmore', status: 'success' }],
    ['CRLF transcripts', '[Command]: dir\r\n\r\nx\r\n\r\n[Finished] Exit Code: 0', { command: 'dir', output: 'x' }],
    ['plain text is not a transcript', 'just some text', null],
    ['text before the marker is not a transcript', 'note [Command]: x\n\n[Finished] Exit Code: 0', null],
  ];
  it.each(cases)('%s', (_name, input, want) => {
    const got = parseTranscript(input);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe('parseErrorCard', () => {
  it('reads a tool-call failure: summary, command and the call as JSON', () => {
    const call = JSON.stringify({ index: 0, name: 'run_command', arguments: JSON.stringify({ command: 'rm -rf /tmp/x' }) });
    const card = parseErrorCard(`调用: ${call}, 错误: 会话已关闭`, { outcome: 'tool_error' });
    expect(card).toMatchObject({ kind: 'tool', summary: '会话已关闭', toolName: 'run_command', command: 'rm -rf /tmp/x' });
    expect(card.kind === 'tool' && JSON.parse(card.callJson).name).toBe('run_command');
  });

  const http: [string, string, number, string, string][] = [
    ['auth', 'OpenAI 兼容 API HTTP 401: {"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}}', 401, 'Incorrect API key provided', 'auth'],
    ['quota', 'OpenAI 兼容 API HTTP 429: {"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}}', 429, 'You exceeded your current quota', 'quota'],
    ['rate limit', 'API HTTP 429: {"error":{"message":"Rate limit reached for requests"}}', 429, 'Rate limit reached for requests', 'rateLimit'],
    ['free tier', 'HTTP 403: {"error":{"message":"The free tier of the model has been exhausted","code":"AllocationQuota.FreeTierOnly"}}', 403, 'The free tier of the model has been exhausted', 'freeTier'],
    ['model not found', 'OpenAI 兼容 API HTTP 404: {"error":{"message":"The model `gpt-9` does not exist","code":"model_not_found"}}', 404, 'The model `gpt-9` does not exist', 'modelNotFound'],
    ['body that is not JSON', 'TTS API HTTP 502: Bad Gateway', 502, 'Bad Gateway', 'generic'],
  ];
  it.each(http)('reads an HTTP failure: %s', (_n, text, code, message, hint) => {
    const card = parseErrorCard(text);
    expect(card).toMatchObject({ kind: 'http', code, message, hint });
  });

  it('recognises the step limit and a tool failure by the record\'s fields, never by the text', () => {
    expect(parseErrorCard('已达到最大步数限制 (100)', { outcome: 'max_steps' }).kind).toBe('maxSteps');
    expect(parseErrorCard('已达到最大步数限制 (100)', { max_steps_reached: true }).kind).toBe('maxSteps');
    expect(parseErrorCard('已达到最大步数限制 (100)')).toEqual({ kind: 'text', text: '已达到最大步数限制 (100)' });
    const call = JSON.stringify({ name: 'run_command', arguments: '{}' });
    expect(parseErrorCard(`调用: ${call}, 错误: x`).kind).toBe('text');
    expect(parseErrorCard('会话不存在')).toEqual({ kind: 'text', text: '会话不存在' });
  });
});

describe('attachments', () => {
  const f = (name: string, type = '') => ({ name, type });
  it('accepts images and text files, by type or by extension', () => {
    expect([f('a.png', 'image/png'), f('x', 'text/plain'), f('d.json', 'application/json'), f('m.vue'), f('c.cpp'), f('.env')].every(isAcceptedFile)).toBe(true);
    expect([f('r.pdf', 'application/pdf'), f('z.zip', 'application/zip'), f('noext')].some(isAcceptedFile)).toBe(false);
  });
  it('keeps at most 8 pending files and ignores a PDF', () => {
    const pending = Array.from({ length: 7 }, (_, i) => f(`p${i}.txt`, 'text/plain'));
    const r = addPending(pending, [f('doc.pdf', 'application/pdf'), f('eighth.md'), f('ninth.md')]);
    expect(r.added.map((x) => x.name)).toEqual(['eighth.md']);
    expect(r.rejected.map((x) => x.name)).toEqual(['doc.pdf']);
    expect(r.overflow.map((x) => x.name)).toEqual(['ninth.md']);
  });
  it('names pasted images after the time and subtype', () => {
    expect(pastedName('image/png', 1700000000123)).toBe('pasted-1700000000123.png');
    expect(pastedName('image/svg+xml', 5)).toBe('pasted-5.svg');
  });
});

describe('shell options', () => {
  it('matches a stored choice by value or lower-cased label', () => {
    expect(matchShellOption(DEFAULT_SHELL_OPTIONS, 'MSYS2 UCRT64')?.value).toBe('msys2 ucrt64');
    expect(matchShellOption(DEFAULT_SHELL_OPTIONS, 'pwsh')?.value).toBe('pwsh');
    expect(matchShellOption(DEFAULT_SHELL_OPTIONS, 'fish')).toBeNull();
  });
  it('defaults to ssh, else the first kind offered', () => {
    expect(initialShell(DEFAULT_SHELL_OPTIONS, null)).toBe('ssh');
    expect(initialShell([{ label: 'Bash', value: 'bash' }], 'cmd')).toBe('bash');
    // Without an SSH host, SSH is not chosen for the user, even when stored.
    const withBash = [...DEFAULT_SHELL_OPTIONS, { label: 'Bash', value: 'bash' }];
    expect(initialShell(withBash, null, false)).toBe('cmd');
    expect(initialShell(withBash, 'ssh', false)).toBe('cmd');
    expect(initialShell(withBash, 'bash', false)).toBe('bash');
    expect(initialShell(withBash, 'ssh', true)).toBe('ssh');
    expect(initialShell([{ label: 'SSH', value: 'ssh' }], null, false)).toBe('ssh');
  });
  it('keys remembered directories by kind, or ssh and the host index', () => {
    expect(workDirKey('BASH', -1)).toBe('bash');
    expect(workDirKey('ssh', 2)).toBe('ssh:2');
  });
});

describe('InputHistory', () => {
  it('walks newest first without duplicates and restores the draft', () => {
    const h = new InputHistory();
    h.setInputs(['ls', 'pwd', 'ls', 'date']);
    expect(h.older('dra')).toBe('date');
    expect(h.older('date')).toBe('ls');
    expect(h.older('ls')).toBe('pwd');
    expect(h.older('pwd')).toBeNull();
    expect(h.newer()).toBe('ls');
    expect(h.newer()).toBe('date');
    expect(h.newer()).toBe('dra');
    expect(h.walking).toBe(false);
    expect(h.newer()).toBeNull();
  });
});

describe('small formats', () => {
  it('reads speech sections back', () => {
    expect(parseSpeechInput('【音色】茉莉\n【风格】温柔\n【文本】你好，世界')).toEqual({ voice: '茉莉', style: '温柔', script: '你好，世界' });
    expect(parseSpeechInput('hello')).toBeNull();
  });
  it('formats durations and speeds', () => {
    expect(formatDuration(250e6)).toBe('250 ms');
    expect(formatDuration(1234e6)).toBe('1.23 s');
    expect(messageStats({ prompt_eval_count: 10, eval_count: 50, eval_duration: 2e9, total_duration: 3e9 })).toEqual({
      promptCount: 10, evalCount: 50, speed: 25, totalDuration: 3e9,
    });
    expect(messageStats({ role: 'assistant' })).toBeNull();
  });
});
