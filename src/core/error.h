#pragma once
// Result-and-error values used across every module: no exception crosses a module
// boundary. An Error carries the text a user or caller sees, byte for byte, a code that
// says what kind of failure it is, and an optional cause so a wrapped error keeps the
// inner one inspectable.
//
// Callers decide by code, never by text: the text is for people and may be reworded or
// translated, the code is the contract.
//
//   if (auto r = db->GetTask(id); !r && r.error().Is(ErrorCode::kNotFound)) ...
//   return Fail(Error::Busy("审批通道繁忙"));
//   QMT_TRY(writeHeader(out));   // early return of the error of a Status or Result
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qmt {

enum class ErrorCode {
  kOther,        // anything without a more specific kind
  kCancelled,    // the work was cancelled (a fired CancelToken, the user's cancel)
  kNotFound,     // the named thing does not exist
  kTimeout,      // a time limit passed
  kBusy,         // refused for now: a queue or slot is full, the resource is in use
  kInvalid,      // the input is malformed or out of range
  kUnavailable,  // a needed peer or resource is not there (no database, no shell)
  kNoSession,    // the task has no bot: no shell was connected, or it was closed
  kWezTermNotInstalled,  // the external terminal program is not installed
  kDiskFull,     // the disk (or the file-size limit) has no room for what was to be stored
  kNavigated,    // the page a browser call ran in went away (navigated or closed) meanwhile
};

// The stable snake_case name of a code, as the JSON API carries it beside an error's
// text ("not_found", "no_session", ...).
constexpr std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOther: return "other";
    case ErrorCode::kCancelled: return "cancelled";
    case ErrorCode::kNotFound: return "not_found";
    case ErrorCode::kTimeout: return "timeout";
    case ErrorCode::kBusy: return "busy";
    case ErrorCode::kInvalid: return "invalid";
    case ErrorCode::kUnavailable: return "unavailable";
    case ErrorCode::kNoSession: return "no_session";
    case ErrorCode::kWezTermNotInstalled: return "wezterm_not_installed";
    case ErrorCode::kDiskFull: return "disk_full";
    case ErrorCode::kNavigated: return "navigated";
  }
  return "other";
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther)
      : message_(std::move(message)), code_(code) {}

  static Error Cancelled(std::string message) { return Error(std::move(message), ErrorCode::kCancelled); }
  static Error NotFound(std::string message) { return Error(std::move(message), ErrorCode::kNotFound); }
  static Error Timeout(std::string message) { return Error(std::move(message), ErrorCode::kTimeout); }
  static Error Busy(std::string message) { return Error(std::move(message), ErrorCode::kBusy); }
  static Error Invalid(std::string message) { return Error(std::move(message), ErrorCode::kInvalid); }
  static Error Unavailable(std::string message) { return Error(std::move(message), ErrorCode::kUnavailable); }

  // The prefix followed by the inner error's text, keeping the inner error as cause
  // and its code (the equivalent of fmt.Errorf("prefix%w", inner)).
  static Error Wrap(std::string prefix, Error inner) {
    Error e(std::move(prefix) + inner.message_, inner.code_);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any of its causes has this code.
  bool Is(ErrorCode code) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kOther;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace qmt

// Returns the error of a Status or Result expression from the enclosing function (which
// returns a Status or Result of any type); goes on when it holds a value.
#define QMT_TRY(expr)                                  \
  do {                                                 \
    if (auto qmt_try_result_ = (expr); !qmt_try_result_) { \
      return std::unexpected(qmt_try_result_.error()); \
    }                                                  \
  } while (0)
