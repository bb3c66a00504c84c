// Terms in messages.
#pragma once

#include <string>
#include <string_view>

namespace quillrank {

// The term in single quotes, with control characters and bytes that are not
// valid UTF-8 escaped, so a message always decodes.
std::string quote_term(std::string_view term);

}  // namespace quillrank
