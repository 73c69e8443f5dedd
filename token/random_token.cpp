/*
 * Fills 24 bytes from getrandom and returns them as hex; any failure other than a signal
 * interruption becomes an error carrying errno's message and code.
 */
#include "token/random_token.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

#include "tpack/text.h"

namespace token {

tpack::Result<std::string> randomToken() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code code(errno, std::generic_category());
      return tpack::Fail(tpack::Error("getrandom: " + code.message(), code));
    }
    // A short read advances past the bytes received, and the loop asks again for the rest.
    filled += static_cast<std::size_t>(n);
  }
  return tpack::HexLower(bytes);
}

}  // namespace token
