/*
 * Reads a multipart/form-data body as a stream. MultipartBoundary takes the boundary from the
 * Content-Type header, and ReadMultipart uses it to cut the body into parts while it reads.
 * Uploads go to anonymous temporary files and plain fields into strings. One sliding buffer serves
 * the whole parse and gives up its content as soon as that cannot belong to a delimiter any more,
 * so memory does not grow with the size of an upload.
 */
#include "http/multipart.h"

#include <unistd.h>  // lseek

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/text.h"
#include "platform/file_system.h"

namespace qmt::http {
namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A parameter of a header value such as `form-data; name="files"; filename="a.png"`.
std::string headerParam(const std::string& value, std::string_view key) {
  // Starting at the first semicolon skips the leading value, such as form-data. At the top of each
  // pass i stands on the semicolon before the next parameter.
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string::npos) return {};
    std::string name = ToLowerAscii(trimmed(std::string_view(value).substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so "a\"b" gives a"b. Semicolons inside the
        // quotes belong to the value as well: "a;b.png" stays whole.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      if (j < value.size()) ++j;
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      v = trimmed(std::string_view(value).substr(j, end == std::string::npos ? std::string::npos : end - j));
      i = end;
    }
    // The parameter name was lower-cased, so the key must be passed in lower case. The first match
    // wins.
    if (name == key) return v;
  }
  return {};
}

}  // namespace

Result<std::string> MultipartBoundary(const std::string& contentType) {
  std::string type = ToLowerAscii(trimmed(contentType.substr(0, contentType.find(';'))));
  if (type != "multipart/form-data") return Fail(std::string("request Content-Type isn't multipart/form-data"));
  // Reads from the original header and not from the lower-cased type, because boundaries are
  // case-sensitive.
  std::string b = headerParam(contentType, "boundary");
  if (b.empty() || b.size() > 200) return Fail(std::string("no multipart boundary param in Content-Type"));
  return b;
}

Result<MultipartForm> ReadMultipart(BodyReader& body, const std::string& boundary, const MultipartLimits& limits) {
  MultipartForm form;
  const std::string delim = "\r\n--" + boundary;
  // The buffer starts with "\r\n" so the first boundary looks like every other one.
  std::string buf = "\r\n";
  bool eof = false;
  // Appends one chunk to the buffer. A read of zero bytes marks the end, after which further calls
  // do nothing, so each loop below has to test eof itself.
  auto fill = [&]() -> Status {
    if (eof) return {};
    char chunk[64 * 1024];
    auto n = body.Read(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) eof = true;
    buf.append(chunk, *n);
    return {};
  };

  // Preamble: up to the first boundary.
  for (;;) {
    std::size_t at = buf.find(delim);
    if (at != std::string::npos) {
      buf.erase(0, at + delim.size());
      break;
    }
    if (eof) return Fail(std::string("multipart: NextPart: EOF"));
    // A delimiter may be split between two reads, so the last delim.size() bytes stay: with a
    // delimiter of 10 and a buffer of 100 bytes, 90 are dropped.
    if (buf.size() > delim.size()) buf.erase(0, buf.size() - delim.size());
    if (auto st = fill(); !st) return Fail(st.error());
  }

  for (;;) {
    // After a boundary: "--" ends the form, "\r\n" starts a part.
    while (buf.size() < 2 && !eof) {
      if (auto st = fill(); !st) return Fail(st.error());
    }
    // The closing marker ends the parse at once; whatever follows it in the body is not looked at.
    if (buf.starts_with("--")) return form;
    if (!buf.starts_with("\r\n")) return Fail(std::string("multipart: NextPart: malformed boundary"));
    buf.erase(0, 2);

    // Part headers.
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Keeps a part whose headers never end from growing the buffer without limit.
      if (buf.size() > 16 * 1024) return Fail(std::string("multipart: part headers too large"));
      if (eof) return Fail(std::string("multipart: NextPart: unexpected EOF"));
      if (auto st = fill(); !st) return Fail(st.error());
    }
    std::string headers = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::string disposition, contentType;
    std::size_t pos = 0;
    while (pos <= headers.size()) {
      std::size_t nl = headers.find("\r\n", pos);
      std::string line = headers.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = ToLowerAscii(trimmed(std::string_view(line).substr(0, colon)));
        std::string value = trimmed(std::string_view(line).substr(colon + 1));
        if (name == "content-disposition") disposition = value;
        if (name == "content-type") contentType = value;
      }
      if (nl == std::string::npos) break;
      pos = nl + 2;
    }
    std::string field = headerParam(disposition, "name");
    bool hasFilename = disposition.find("filename") != std::string::npos;
    // Only parts named "files" are uploads; other file parts are read and dropped.
    bool isFile = hasFilename && field == "files";
    bool drop = hasFilename && !isFile;
    std::string filename = headerParam(disposition, "filename");

    SpooledFile spool;
    bool keep = false;
    if (isFile) {
      // Counted before the limit is applied, so the caller can see that more files were sent than
      // kept. The content of a surplus file is still read, as the next boundary lies behind it.
      ++form.fileParts;
      if (form.files.size() < limits.maxFiles) {
        auto fd = platform::AnonymousTempFile();
        if (!fd) return Fail(fd.error());
        spool.fd = std::move(*fd);
        keep = true;
      }
    }
    std::string value;
    std::uint64_t size = 0;
    // Content: everything up to the next delimiter.
    auto consume = [&](std::string_view data) -> Status {
      if (isFile) {
        // Up to one byte more than the limit is stored. With a limit of 100, 90 bytes seen and 50
        // arriving, room is 11, so 11 are written while size goes on to 140.
        std::uint64_t room = limits.spoolLimit + 1 > size ? limits.spoolLimit + 1 - size : 0;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
        if (keep && take > 0) {
          if (auto st = platform::WriteAll(spool.fd.get(), data.substr(0, take)); !st) return st;
        }
      } else if (!drop && value.size() < limits.maxFieldBytes) {
        // A long field is cut without an error: with a limit of 10 and 8 bytes held, 2 of the next
        // 5 are taken.
        value.append(data.substr(0, limits.maxFieldBytes - value.size()));
      }
      size += data.size();
      return {};
    };
    for (;;) {
      std::size_t at = buf.find(delim);
      if (at != std::string::npos) {
        if (auto st = consume(std::string_view(buf).substr(0, at)); !st) return Fail(st.error());
        buf.erase(0, at + delim.size());
        break;
      }
      if (eof) return Fail(std::string("multipart: NextPart: unexpected EOF"));
      // Keep a tail that could be the start of the delimiter.
      if (buf.size() > delim.size()) {
        // Everything but a delimiter's length can be passed on: of 100 bytes with a delimiter of
        // 12, 88 go to the part and 12 wait for the next read.
        std::size_t safe = buf.size() - delim.size();
        if (auto st = consume(std::string_view(buf).substr(0, safe)); !st) return Fail(st.error());
        buf.erase(0, safe);
      }
      if (auto st = fill(); !st) return Fail(st.error());
    }
    if (isFile) {
      // Writing left the file offset at the end, so it is set back to let the receiver read from
      // the first byte.
      if (keep) {
        ::lseek(spool.fd.get(), 0, SEEK_SET);
        spool.field = field;
        spool.filename = filename;
        spool.contentType = contentType;
        spool.size = size;
        form.files.push_back(std::move(spool));
      }
    } else if (!drop && !form.fields.contains(field)) {
      // Of several fields with the same name the first is kept.
      form.fields[field] = value;
    }
  }
}

}  // namespace qmt::http
