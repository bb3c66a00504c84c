// Terms in messages, and UTF-8 checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillrank {

// The term in single quotes, with control characters and bytes that are not
// valid UTF-8 escaped, so a message always decodes.
std::string quote_term(std::string_view term);

// Throws TextDecodeError ("utf-8") where the interpreter's UTF-8 decoder
// would fail on `bytes`, with the same position and reason. With
// `surrogates`, encoded surrogates pass, as under the "surrogatepass"
// error handler that pickle strings are decoded with.
void check_utf8(std::string_view bytes, bool surrogates = false);

// Whether the interpreter shares one object for every str decoded from
// these (valid UTF-8) bytes: the empty string and single characters below
// U+0100.
bool is_shared_str(std::string_view utf8);

}  // namespace quillrank
