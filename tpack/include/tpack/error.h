// Error values of the pack format library, and of everything built on it.
//
// An error is one line of text. Context is added by prefixing ("leer manifest: ..."),
// and the wrapped error stays reachable through cause(), down to the operating
// system's error code where there was one. Nothing in this library throws across
// its interface: every fallible operation returns Result<T> or Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tpack {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // "prefix: <cause's text>", keeping `cause` reachable.
  static Error Wrap(std::string_view prefix, Error cause);
  // Same, for a message template whose "%w" is replaced by the cause's text.
  static Error WrapFormat(std::string_view format, Error cause);

  const std::string& text() const { return text_; }
  // The error code of the innermost error that has one; empty when none does.
  std::error_code code() const;
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// An operating-system failure, spelled "OP PATH: reason" ("open /a/b: No such file or directory").
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace tpack
