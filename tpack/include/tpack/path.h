// Lexical path forming: how every path of the studio and the library is built.
//
// A path is its components joined with "/" and then cleaned lexically: repeated
// separators collapse, "." elements go, and ".." removes the element before it.
// Nothing here touches the file system or follows links, and nothing fails.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tpack {

// The shortest path lexically equal to `path`. "" cleans to "."; a rooted path
// never climbs above "/"; a trailing separator is dropped unless the path is "/".
std::string CleanPath(std::string_view path);

// The components joined with "/" and cleaned. Empty components add nothing, so
// joining only empty components gives "" (not ".").
std::string JoinPath(std::initializer_list<std::string_view> components);

}  // namespace tpack
