// Error values: every operation that can fail returns Result<T> or Status.
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// An immutable, cheaply copied failure. text() is what gets printed; type() is
// a bare type name, for reports that give one beside the text; detail<T>()
// gives the structured facts a facility attached so callers can classify the
// failure without matching text; cause() is the error this one wraps, if any.
class Error {
 public:
  Error(std::string type, std::string text, std::any detail = {});
  Error(std::string type, std::string text, std::any detail, Error cause);

  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const std::string& type() const;
  [[nodiscard]] const Error* cause() const;
  template <class T>
  [[nodiscard]] const T* detail() const {
    return std::any_cast<T>(&detailAny());
  }

 private:
  struct Impl;
  [[nodiscard]] const std::any& detailAny() const;
  std::shared_ptr<const Impl> impl_;
};

// What an operation that can fail returns: std::expected with an Error,
// marked [[nodiscard]] as a type (libstdc++ 12 does not mark std::expected),
// so dropping the result of any such call fails the build. Made like
// std::expected: from a value, from std::unexpected(error), or empty for a
// Status that succeeded.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline Status ok() { return {}; }

// A plain failure with a message and no detail.
[[nodiscard]] Error makeError(std::string type, std::string text);

// A file system failure, worded like "open /tmp/a/b.txt: no such file or directory".
struct FileFault {
  std::string op;
  std::string path;
  int err = 0;
};
[[nodiscard]] Error fileError(std::string_view op, const std::filesystem::path& path, int err);
[[nodiscard]] const FileFault* fileFault(const Error& error);

// Text of an errno value as the C library words it, lower-cased the way Go's
// syscall errors read ("no such file or directory").
[[nodiscard]] std::string errnoText(int err);

// The one failure that does not travel as a value: thrown where a failure
// must end the process (the program cannot start its work at all), caught by
// the host layer, which reports it with the stack of the throwing thread and
// ends the process afterwards.
// The frames are captured when the Abort is constructed (the stack is unwound
// by the time a catch block runs); capture is installed by the host layer.
class Abort : public std::exception {
 public:
  explicit Abort(Error error);
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] const std::vector<std::uintptr_t>& stack() const { return stack_; }
  [[nodiscard]] const char* what() const noexcept override { return error_.text().c_str(); }

  // The host layer installs the function that records the current stack
  // (program counters, innermost first); without one no frames are recorded.
  using StackCapture = std::vector<std::uintptr_t> (*)();
  static void setStackCapture(StackCapture capture);

 private:
  Error error_;
  std::vector<std::uintptr_t> stack_;
};

}  // namespace base

template <class T>
using Result = base::Result<T>;
using Status = base::Status;

// The two error-return macros, for a function that itself returns a Result
// or Status (of any value type): on a failure of expr they return its error
// as std::unexpected, unchanged.
//
// ASSIGN_OR_RETURN(lhs, expr): expr is a Result<T>; on success its value is
// moved into lhs, which may declare a variable of the enclosing scope:
//   ASSIGN_OR_RETURN(const net::Url url, net::Url::parse(text));
//   ASSIGN_OR_RETURN(document, resultDocument(body));  // an existing variable
// It expands to three statements (a hidden variable result_<line>, the test,
// the assignment), so it cannot be the sole statement of an unbraced if,
// else or loop body (put braces around it; it does not compile otherwise),
// and two cannot share one line. Neither argument may hold a comma outside
// parentheses (a structured binding, template arguments): the preprocessor
// would split it.
//
// RETURN_IF_ERROR(expr): expr is a Result or Status whose value, if any, is
// dropped. One statement (a do-while), usable anywhere a statement is.
#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)              \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define RETURN_IF_ERROR(expr)                                                                \
  do {                                                                                       \
    if (auto status_ = (expr); !status_) return std::unexpected(std::move(status_).error()); \
  } while (false)
