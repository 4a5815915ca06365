#pragma once
// Hosting of the front end: its files lie in html/dist/spa (under the working
// directory, else under the program's folder) and are written there from the copy
// built into the program when they are missing or were written from another one.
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
// The file in a front-end root that names the built-in copy it was written from.
inline constexpr std::string_view kSpaStampName = ".built-in-stamp";
// The built-in copy's stamp: the SHA-256 (hex) of each file's path and size (a line
// each) and bytes, in EmbeddedSpaFiles' order. Computed when the copy is built and
// defined beside EmbeddedSpaFiles.
std::string EmbeddedSpaStamp();
// Whose files a front-end root holds: only the program's (the folder beside the program,
// a data folder's), or possibly the user's (the working folder's html/dist/spa, which
// may be a build of html/ or a front end put there by hand).
enum class SpaFolder { kProgramsOwn, kShared };
// True when dir must be (re)written from the built-in copy: it is not spaBundleReady, or
// it carries the stamp of a different built-in copy, or it is the program's own and has
// no stamp (written by a version from before stamps). A complete shared folder without
// a stamp is served as it is.
bool spaNeedsWrite(const std::string& dir, SpaFolder folder);
// Writes the built-in front end into dir atomically: a complete tree with its stamp is
// written beside dir and swapped in, so a reader (or another copy of the program
// starting at the same moment) sees the old tree or the new one, never a mix. Only
// what the built-in copy holds (index.html, favicon.ico, logo.png, assets, icons) is
// replaced; anything else in the folder (the user's "downloads") moves over unchanged.
Status materializeEmbeddedSPA(const std::string& dir);
// Registers GET and HEAD of /assets/..., /icons/..., /downloads/... and /favicon.ico
// against dir.
void mountSPAFromDisk(Router& r, const std::string& dir);
// The root (resolveSpaRoot when `root` is empty), after materializeEmbeddedSPA when
// spaNeedsWrite. Safe beside another call for the same root (the writers take turns).
Result<std::string> PrepareSpa(const std::string& root = {});
// PrepareSpa (a failure ends the process with "materialize spa: " and the error), the
// root remembered, mountSPAFromDisk, and the index fallback for the front end's own
// routes.
void mountSPA(Router& r, const std::string& root = {});
// The remembered root's index.html, or empty when none is remembered or not ready.
std::string spaIndexHTML();
// The index page (conditional requests and ranges honoured); a path ending in
// "/index.html" is redirected to the same path ending in "/". 404 with no body when
// there is no index.
Response serveSPAIndex(const Request& req);

// Remembers dir as the front-end root (mountSPA does; tests may too).
void RememberSpaRoot(const std::string& dir);

}  // namespace qmt::http
