// What the page shows for an operation's failure: the kinds of failure an
// author meets and can do something about (a file that is no pack archive, an
// archive that is damaged, a manifest that does not read, a full disk, a
// folder the studio may not write) start with a Spanish sentence that says what
// happened and what to do next; the original text follows it, unchanged, for
// whoever needs the detail.
//
// The kind is told by the error's code where the failure kept one (the
// operating system's errno), else by the texts the archive and JSON layers
// write ("zip: …", "json: syntax error at line L, column C: …"). Any other
// failure, "cancelado" among them, comes back as it was.
#pragma once

#include "tpack/error.h"

namespace studio {

// `error` with the explanation in front when its kind has one, the original
// kept as its cause (and so its code); else `error` itself.
tpack::Error adviseAuthor(tpack::Error error);

}  // namespace studio
