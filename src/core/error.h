#pragma once
// Result-and-error values used across every module: no exception crosses a module
// boundary. An Error carries the text a user or caller sees, byte for byte, and an
// optional cause so a wrapped error keeps the inner one inspectable.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qmt {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The prefix followed by the inner error's text, keeping the inner error as cause
  // (the equivalent of fmt.Errorf("prefix%w", inner)).
  static Error Wrap(std::string prefix, Error inner) {
    Error e(std::move(prefix) + inner.message_);
    e.cause_ = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any of its causes has exactly this text.
  bool Is(const std::string& text) const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->message_ == text) return true;
    }
    return false;
  }

 private:
  std::string message_;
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
