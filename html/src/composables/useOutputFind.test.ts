// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { useOutputFind } from './useOutputFind';

// jsdom lays nothing out and has no rectangles for ranges.
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

const settle = async () => {
  await nextTick();
  await nextTick();
};

describe('useOutputFind', () => {
  const scopes: ReturnType<typeof effectScope>[] = [];
  afterEach(() => scopes.splice(0).forEach((s) => s.stop()));

  function finder(text: string) {
    const el = document.createElement('pre');
    el.textContent = text;
    const content = ref(text);
    const closed = { count: 0 };
    const scope = effectScope();
    scopes.push(scope);
    const f = scope.run(() => useOutputFind(ref(el), content, () => closed.count++))!;
    return { el, content, closed, f };
  }

  it('counts the matches, walks them both ways and wraps around', async () => {
    const { f } = finder('error one\nok\nERROR two\nerror three');
    f.query.value = 'error';
    await settle();
    expect(f.total.value).toBe(3);
    expect(f.current.value).toBe(0);
    f.next();
    f.next();
    expect(f.current.value).toBe(2);
    f.next();
    expect(f.current.value).toBe(0);
    f.previous();
    expect(f.current.value).toBe(2);
    f.query.value = 'absent';
    await settle();
    expect(f.total.value).toBe(0);
    f.next(); // nothing to walk
    expect(f.current.value).toBe(0);
  });

  it('finds again when the output changes (a running command grows)', async () => {
    const { el, content, f } = finder('step 1\n');
    f.query.value = 'step';
    await settle();
    expect(f.total.value).toBe(1);
    el.textContent = 'step 1\nstep 2\nstep 3\n';
    content.value = el.textContent;
    await settle();
    expect(f.total.value).toBe(3);
  });

  it('one finder at a time: opening another closes the first', () => {
    const first = finder('a');
    finder('b');
    return settle().then(() => expect(first.closed.count).toBe(1));
  });
});
