#pragma once

#include <string>
#include <string_view>

/** Escapes UTF-8 text for a JSON string (no surrounding quotes): the short escapes for
    \b \t \n \f \r " and \, \u00xx for the other control characters, everything else unchanged. */
std::string jsonEscape (std::string_view text);
