#pragma once
// Hosting of the front end: its files lie in html/dist/spa (under the working
// directory, else under the program's folder) and are written there from the copy
// built into the program when they are missing.
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/router.h"

namespace qmt::http {

// One file of the built-in front end; path relative to "dist/spa" with "/" separators.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
// The built-in front end (the build output of html/), sorted by path. Defined by the
// file that the build generates from html/dist/spa.
std::span<const EmbeddedFile> EmbeddedSpaFiles();

// html/dist/spa under the working directory when it is ready, else under the
// program's folder (where the built-in copy is written on first start).
std::string resolveSpaRoot();
// index.html exists in dir and is not empty.
bool spaDirReady(const std::string& dir);
// spaDirReady and the folder "assets" has at least one entry.
bool spaBundleReady(const std::string& dir);
// Writes the built-in front end into dir. Only what the built-in copy holds
// (index.html, favicon.ico, logo.png, assets, icons) is replaced; anything else in
// the folder (the user's "downloads") is left alone.
Status materializeEmbeddedSPA(const std::string& dir);
// Registers GET and HEAD of /assets/..., /icons/..., /downloads/... and /favicon.ico
// against dir.
void mountSPAFromDisk(Router& r, const std::string& dir);
// resolveSpaRoot (remembered), materializeEmbeddedSPA when the root is not
// spaBundleReady (a failure ends the process with "materialize spa: " and the error),
// mountSPAFromDisk, and the index fallback for the front end's own routes.
void mountSPA(Router& r);
// The remembered root's index.html, or empty when none is remembered or not ready.
std::string spaIndexHTML();
// The index page (conditional requests and ranges honoured); a path ending in
// "/index.html" is redirected to the same path ending in "/". 404 with no body when
// there is no index.
Response serveSPAIndex(const Request& req);

// Remembers dir as the front-end root (mountSPA does; tests may too).
void RememberSpaRoot(const std::string& dir);

}  // namespace qmt::http
