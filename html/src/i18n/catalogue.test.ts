import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import en from './en';
import zh from './zh';

function keys(obj: Record<string, unknown>, prefix = ''): string[] {
  return Object.entries(obj).flatMap(([k, v]) => (v && typeof v === 'object' ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]));
}
function leaf(obj: any, key: string): unknown {
  return key.split('.').reduce((o, k) => o?.[k], obj);
}
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|vue)$/.test(name) && !name.endsWith('.test.ts') && !p.includes('/i18n/') ? [readFileSync(p, 'utf8')] : [];
  });
}

describe('text catalogue', () => {
  const enKeys = keys(en);
  const zhKeys = keys(zh);

  it('has the same keys in both languages, none empty', () => {
    expect(zhKeys.sort()).toEqual(enKeys.sort());
    for (const k of enKeys) {
      expect(String(leaf(en, k)).trim(), `en ${k}`).not.toBe('');
      expect(String(leaf(zh, k)).trim(), `zh ${k}`).not.toBe('');
    }
  });

  it('uses every key somewhere in the application, and only keys it has', () => {
    const code = sources(join(__dirname, '..')).join('\n');
    const unused = enKeys.filter((k) => !code.includes(`'${k}'`) && !code.includes(`"${k}"`));
    expect(unused).toEqual([]);
    const used = [...code.matchAll(/\bt\('([a-zA-Z]+(?:\.[a-zA-Z]+)*)'/g)].map((m) => m[1]);
    const unknown = [...new Set(used)].filter((k) => !enKeys.includes(k));
    expect(unknown).toEqual([]);
  });

  it('keeps the fixed texts as they stand', () => {
    expect(en.appTitle).toBe('Quillmate');
    expect(zh.appTitle).toBe('Quillmate');
    expect(en.dialogMaxSteps.continuePrompt).toBe('Continue from the previous context. Do not repeat steps that already succeeded; finish the remaining work.');
    expect(zh.dialogMaxSteps.continuePrompt).toBe('请根据上文继续完成任务，不要重复已成功的步骤，完成剩余工作。');
    expect(en.newConnectDialog.selectSsh).toBe('Please select an SSH host');
    expect(zh.newConnectDialog.selectSsh).toBe('请选择一个目标 SSH 主机');
    expect(en.xterm.shellExited).toBe('[Shell exited — reconnect to use the terminal again]');
    expect(zh.xterm.shellExited).toBe('[Shell 已退出，请重新连接后再使用终端]');
    expect(en.xterm.connectionClosed).toBe('[Connection closed]');
    expect(zh.xterm.connectionClosed).toBe('[连接已关闭]');
  });
});
