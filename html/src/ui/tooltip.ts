// Tooltips of the page's buttons: `v-tip="text"` (above) or `v-tip:left`, `:right`,
// `:bottom`. One floating element serves the whole page, shown after a short hover or
// on keyboard focus and hidden on leaving, clicking or Escape; while shown it
// describes its button (aria-describedby). A component tooltip per button would set up
// a popper for each of dozens of buttons (and one per command card) when a page opens.
import type { Directive } from 'vue';

type Placement = 'top' | 'bottom' | 'left' | 'right';

interface TipState {
  text: string;
  placement: Placement;
  listeners: [string, EventListener][];
}

const SHOW_AFTER_MS = 350;
const GAP = 8;
const states = new WeakMap<HTMLElement, TipState>();
let bubble: HTMLDivElement | null = null;
let owner: HTMLElement | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function element(): HTMLDivElement {
  if (!bubble) {
    bubble = document.createElement('div');
    bubble.id = 'app-tooltip';
    bubble.className = 'app-tooltip';
    bubble.setAttribute('role', 'tooltip');
    document.body.appendChild(bubble);
  }
  return bubble;
}

/** Where the bubble goes beside `rect`, flipped to the other side when it would leave the window. */
function place(rect: DOMRect, w: number, h: number, placement: Placement): { left: number; top: number } {
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  let side = placement;
  if (side === 'top' && rect.top - h - GAP < 0) side = 'bottom';
  else if (side === 'bottom' && rect.bottom + h + GAP > vh) side = 'top';
  else if (side === 'left' && rect.left - w - GAP < 0) side = 'right';
  else if (side === 'right' && rect.right + w + GAP > vw) side = 'left';
  let left: number;
  let top: number;
  if (side === 'top' || side === 'bottom') {
    left = rect.left + rect.width / 2 - w / 2;
    top = side === 'top' ? rect.top - h - GAP : rect.bottom + GAP;
  } else {
    left = side === 'left' ? rect.left - w - GAP : rect.right + GAP;
    top = rect.top + rect.height / 2 - h / 2;
  }
  return { left: Math.max(4, Math.min(left, vw - w - 4)), top: Math.max(4, Math.min(top, vh - h - 4)) };
}

function show(el: HTMLElement): void {
  const state = states.get(el);
  if (!state?.text || !el.isConnected) return;
  const tip = element();
  tip.textContent = state.text;
  tip.style.left = '0px';
  tip.style.top = '0px';
  tip.classList.add('shown');
  const { left, top } = place(el.getBoundingClientRect(), tip.offsetWidth, tip.offsetHeight, state.placement);
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
  owner = el;
  el.setAttribute('aria-describedby', tip.id);
}

export function hideTooltip(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  bubble?.classList.remove('shown');
  owner?.removeAttribute('aria-describedby');
  owner = null;
}

function schedule(el: HTMLElement): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    show(el);
  }, SHOW_AFTER_MS);
}

function onKey(ev: KeyboardEvent): void {
  if (ev.key === 'Escape' && owner) hideTooltip();
}

export const vTip: Directive<HTMLElement, string> = {
  mounted(el, binding) {
    const listeners: [string, EventListener][] = [
      ['mouseenter', () => schedule(el)],
      ['mouseleave', hideTooltip],
      ['focus', () => el.matches(':focus-visible') && schedule(el)],
      ['blur', hideTooltip],
      ['pointerdown', hideTooltip],
      ['keydown', onKey as EventListener],
    ];
    for (const [type, fn] of listeners) el.addEventListener(type, fn);
    states.set(el, { text: binding.value ?? '', placement: (binding.arg as Placement) || 'top', listeners });
  },
  updated(el, binding) {
    const state = states.get(el);
    if (!state || state.text === binding.value) return;
    state.text = binding.value ?? '';
    if (owner === el) show(el);
  },
  beforeUnmount(el) {
    const state = states.get(el);
    if (state) for (const [type, fn] of state.listeners) el.removeEventListener(type, fn);
    states.delete(el);
    if (owner === el) hideTooltip();
  },
};
