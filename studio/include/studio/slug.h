// The slug: the normalised pack id that names a project directory.
//
// A slug holds only "a"-"z", "0"-"9", "-" and "_" and may be empty, so it never
// holds a separator and is never "." or "..". slugify(slugify(x)) == slugify(x).
#pragma once

#include <string>
#include <string_view>

namespace studio {

// Over the UTF-8 text's code points: lower-case each by its Unicode simple
// lower-case mapping, trim Unicode White_Space from both ends, turn each inner
// U+0020 into "-", then keep only the slug's characters. Accented letters are
// dropped, not transliterated; KELVIN SIGN comes through as "k" and U+0130 as "i".
// Bytes that are not valid UTF-8 count as U+FFFD: not white space, then dropped.
std::string slugify(std::string_view text);

}  // namespace studio
