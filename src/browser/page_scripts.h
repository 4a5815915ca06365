#pragma once
// The scripts the controlled browser runs in pages. Each is a function expression,
// called with the page's window as `this` and its inputs as arguments (never pasted
// into the source), so a selector or a label cannot change what a script does.
#include <string_view>

namespace qmt::browser::scripts {

// (selector, mustBeVisible, budgetMs) -> the first matching element once it exists
// (and is visible), or null when the budget runs out. It checks at once, then on every
// change of the document and every 100 ms (layout changes announce themselves by no
// event). An invalid selector throws the page's SyntaxError at once.
inline constexpr std::string_view kWaitForElement = R"JS(function (selector, mustBeVisible, budget) {
  const shown = (el) => el.isConnected &&
      !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length) &&
      getComputedStyle(el).visibility !== 'hidden';
  const find = () => {
    const el = document.querySelector(selector);
    return el && (!mustBeVisible || shown(el)) ? el : null;
  };
  const now = find();
  if (now) return now;
  return new Promise((resolve) => {
    let observer = null, tick = 0, limit = 0;
    const done = (el) => {
      if (observer) observer.disconnect();
      clearInterval(tick);
      clearTimeout(limit);
      resolve(el);
    };
    const check = () => { const el = find(); if (el) done(el); };
    observer = new MutationObserver(check);
    observer.observe(document, {childList: true, subtree: true, attributes: true, characterData: true});
    tick = setInterval(check, 100);
    limit = setTimeout(() => done(null), budget);
  });
})JS";

// Called on an element, (budgetMs) -> true once it is enabled and writable (on the
// change of its attributes that makes it so), false when the budget runs out.
inline constexpr std::string_view kWaitWritable = R"JS(function (budget) {
  const ready = () => !this.disabled && !this.readOnly;
  if (ready()) return true;
  return new Promise((resolve) => {
    const done = (value) => { observer.disconnect(); clearTimeout(limit); resolve(value); };
    const observer = new MutationObserver(() => { if (ready()) done(true); });
    observer.observe(this, {attributes: true});
    const limit = setTimeout(() => done(ready()), budget);
  });
})JS";

// Called on an element: scrolls it to the middle of the viewport and gives the centre
// of its box in viewport coordinates, [x, y].
inline constexpr std::string_view kScrollToCentre = R"JS(function () {
  this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  const r = this.getBoundingClientRect();
  return [r.left + r.width / 2, r.top + r.height / 2];
})JS";

inline constexpr std::string_view kFocus = "function () { this.focus(); }";
inline constexpr std::string_view kFireInput =
    "function () { this.dispatchEvent(new Event('input', {bubbles: true})); }";

// (text) -> true after the DOM click of the first button-like element, in document
// order, whose label (innerText, else value, else aria-label, trimmed) contains the
// text; false when none does.
inline constexpr std::string_view kClickByText = R"JS(function (wanted) {
  const nodes = document.querySelectorAll('button,a,[role=button],input[type=submit],input[type=button]');
  for (const el of nodes) {
    const label = (el.innerText || el.value || el.getAttribute('aria-label') || '').trim();
    if (label.includes(wanted)) { el.click(); return true; }
  }
  return false;
})JS";

// The page extract: JSON text of {title, url, text}, the text being the body's
// without scripts, styles and embedded objects, line breaks normalised.
inline constexpr std::string_view kPageText = R"JS(function () {
  const title = document.title || '';
  const url = location.href || '';
  let text = '';
  if (document.body) {
    const clone = document.body.cloneNode(true);
    clone.querySelectorAll('script,style,noscript,svg,iframe,canvas').forEach((n) => n.remove());
    text = clone.innerText || clone.textContent || '';
  }
  text = text.replace(/\r\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  return JSON.stringify({title, url, text});
})JS";

inline constexpr std::string_view kLocationHref = "() => location.href";
inline constexpr std::string_view kDocumentTitle = "() => document.title";

// (pixels) scrolls the window by that many pixels (negative: up).
inline constexpr std::string_view kScrollBy =
    "function (top) { window.scrollBy({top: top, left: 0, behavior: 'instant'}); }";

}  // namespace qmt::browser::scripts
