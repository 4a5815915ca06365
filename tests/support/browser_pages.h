#pragma once
// The pages browser tests load, served on loopback by a FakeProvider (header only):
//   /form.html     an input, a button that writes a greeting, links (same tab, new tab)
//   /delayed.html  an element that is hidden at first and shown after 700 ms, and one
//                  that is only added to the document after 700 ms
//   /long.html     a page 5000 px high, for scrolling and full-page screenshots
#include <memory>
#include <string>

#include "fake_provider.h"

namespace qmt::testing {

inline constexpr const char* kFormPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Form page</title>
<style>body { font: 16px sans-serif; margin: 20px; } #out { color: #060; }</style></head>
<body>
<h1>Greeting form</h1>
<label>Name <input id="name" type="text" placeholder="your name"></label>
<button id="go" onclick="document.getElementById('out').textContent = 'Hello, ' + document.getElementById('name').value + '!'">Say hello</button>
<p id="out"></p>
<p id="inputs">0</p>
<a id="next" href="/long.html">Go to the long page</a>
<a id="newtab" href="/long.html" target="_blank">Long page in a new tab</a>
<script>
  let inputs = 0;
  document.getElementById('name').addEventListener('input', () => {
    document.getElementById('inputs').textContent = String(++inputs);
  });
</script>
<noscript>scripts are off</noscript>
</body></html>)HTML";

inline constexpr const char* kDelayedPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Delayed page</title></head>
<body>
<div id="late" style="display:none">Shown late</div>
<script>
  setTimeout(() => {
    document.getElementById('late').style.display = 'block';
    const added = document.createElement('p');
    added.id = 'added';
    added.textContent = 'Added late';
    document.body.appendChild(added);
  }, 700);
</script>
</body></html>)HTML";

inline constexpr const char* kLongPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Long page</title></head>
<body style="margin:0">
<div style="height:5000px;background:linear-gradient(#ffffff,#3050c0)">Top of the long page</div>
<p id="bottom">Bottom of the long page</p>
</body></html>)HTML";

// A FakeProvider serving the three pages.
inline Result<std::unique_ptr<FakeProvider>> StartPageServer() {
  auto server = FakeProvider::Start();
  if (!server) return server;
  const std::string html = "text/html; charset=utf-8";
  (*server)->SetDefault("/form.html", fake::FileAnswer(kFormPage, html));
  (*server)->SetDefault("/delayed.html", fake::FileAnswer(kDelayedPage, html));
  (*server)->SetDefault("/long.html", fake::FileAnswer(kLongPage, html));
  return server;
}

}  // namespace qmt::testing
