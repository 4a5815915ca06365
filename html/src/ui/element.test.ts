import { describe, expect, it } from 'vitest';
import { createApp } from 'vue';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { installElementPlus } from './element';

function vueFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return vueFiles(p);
    return name.endsWith('.vue') ? [readFileSync(p, 'utf8')] : [];
  });
}

describe('component library', () => {
  it('registers every Element Plus component the templates use (an unregistered one renders as its bare tag)', () => {
    const app = createApp({});
    installElementPlus(app);
    const tags = new Set(vueFiles(join(__dirname, '..')).flatMap((src) => [...src.matchAll(/<el-([a-z-]+)/g)].map((m) => m[1])));
    const missing = [...tags]
      .map((tag) => 'El' + tag.replace(/(^|-)([a-z])/g, (_m, _d, c: string) => c.toUpperCase()))
      .filter((name) => !app.component(name));
    expect(missing).toEqual([]);
    expect(tags.has('radio-group')).toBe(true);
  });
});
