#pragma once
// The guard around each unit of work of a thread the program starts.
//
// An exception that escapes a thread's entry (a library's throw, std::bad_alloc) goes to
// std::terminate and ends the whole program, every task with it. GuardUnit catches it,
// logs it in red with the unit's name and hands it back as an Error, so the caller ends
// just that unit (one input, one record, one connection) with its error record and the
// thread goes on or ends cleanly.
//
//   auto done = GuardUnit("输入处理", [&] { more = processInput(std::move(input)); });
//   if (!done) publishInputError(done.error());
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/console.h"
#include "core/error.h"

namespace qmt {

// The text a caught exception leaves in the unit's error record.
inline constexpr std::string_view kInternalErrorPrefix = "内部错误: ";

namespace thread_entry_detail {
inline Error caught(std::string_view unit, std::string_view what) noexcept {
  try {
    ColorPrintf(Color::kRed, "{} 异常: {}\n", unit, what);
    return Error(std::string(kInternalErrorPrefix) + std::string(what));
  } catch (...) {
    return Error();
  }
}
}  // namespace thread_entry_detail

template <class Work>
Status GuardUnit(std::string_view unit, Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(thread_entry_detail::caught(unit, e.what()));
  } catch (...) {
    return std::unexpected(thread_entry_detail::caught(unit, "unknown exception"));
  }
}

// Runs an event loop (an io_context's run) until it returns normally: a handler that
// throws is logged and the loop resumes with the next handler.
template <class Loop>
void RunGuardedLoop(std::string_view unit, Loop&& loop) noexcept {
  while (!GuardUnit(unit, loop)) {
  }
}

}  // namespace qmt
