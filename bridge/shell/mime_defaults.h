#pragma once
// The freedesktop files that name an application as a MIME type's handler: the user's
// mimeapps.list defaults and the applications folder's mimeinfo.cache.

#include <optional>
#include <string>
#include <string_view>

namespace bridge::shell
{
/** A mimeapps.list text without `entry` among the default applications of `mime_type`; the key's
    line goes when no other application is left on it. Nothing when the text does not name the
    entry there; every other line stays as it is. */
std::optional<std::string> without_default_application (std::string_view text, std::string_view mime_type,
                                                        std::string_view entry);

/** A mimeinfo.cache text without `entry` under any type, as update-desktop-database writes it once
    the entry is gone; nothing when the text does not name it. */
std::optional<std::string> without_cached_application (std::string_view text, std::string_view entry);

/** Forgets `entry` as this user's handler of `mime_type`: in $XDG_CONFIG_HOME/mimeapps.list,
    $XDG_DATA_HOME/applications/mimeapps.list and that folder's mimeinfo.cache. Files that do
    not name it are not touched; a file that cannot be rewritten is logged and left as it was. */
void forget_default_application (std::string_view mime_type, std::string_view entry);
} // namespace bridge::shell
