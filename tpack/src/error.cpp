/*
 * Builds errors that chain a cause: WrapFormat puts the cause's text where "%w" stands, and Wrap
 * makes "prefix: cause". code() returns the first nonzero code found down the chain. SystemError
 * writes "op path: message" with an errno code.
 */
#include "tpack/error.h"

namespace tpack {

Error Error::Wrap(std::string_view prefix, Error cause) {
  return WrapFormat(std::string(prefix) + ": %w", std::move(cause));
}

Error Error::WrapFormat(std::string_view format, Error cause) {
  std::string text;
  // Only the first "%w" is replaced; without one, the cause still hangs off the chain but its text
  // is left out.
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = std::string(format);
  } else {
    text.append(format.substr(0, at)).append(cause.text()).append(format.substr(at + 2));
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

Error SystemError(std::string_view op, std::string_view path, int errnum) {
  // generic_category().message() is strerror's text without strerror's shared buffer.
  const std::error_code code(errnum, std::generic_category());
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(code.message());
  return Error(std::move(text), code);
}

}  // namespace tpack
