// What a save writes when the manifest changed on disk since the page loaded it.
//
// The page sends the manifest as its form wants it beside the one it loaded;
// the agent, another window or tpack may have written the file in between. A
// member the page left as it loaded takes the file's current value, and one the
// page changed takes the page's: an edit made elsewhere survives a save that did
// not touch it, and the author's own edit wins where both changed one member.
// The mod list is merged entry by entry, by mod id, so that mods added or
// changed elsewhere stay beside the page's own additions, changes and removals.
//
// "Left as loaded" is judged as the form shows a value: an absent text list
// and an empty one are alike, and raw members compare by their tokens, not by
// their layout.
#pragma once

#include "tpack/manifest.h"

namespace studio {

tpack::Manifest mergeEdits(tpack::Manifest loaded, tpack::Manifest wanted, tpack::Manifest current);

}  // namespace studio
