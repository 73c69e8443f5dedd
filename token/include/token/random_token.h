// The secrets that guard the studio's loopback servers: the agent bridge's
// token (written to studio.lock) and the web host's (in the page's address).
#pragma once

#include <string>

#include "tpack/error.h"

namespace token {

// 24 bytes from the system's CSPRNG as 48 lowercase hex digits; an error only
// when the kernel has no randomness to give ("getrandom: reason").
tpack::Result<std::string> randomToken();

}  // namespace token
