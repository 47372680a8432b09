#include "bridge/server/commands/folder_picker.h"

#include "bridge/base/log.h"
#include "bridge/server/commands/library_roots.h"
#include "bridge/session/core/child_process.h"
#include "bridge/session/core/config_dir.h"
#include "bridge/session/core/file_io.h"
#include "bridge/session/core/text.h"
#include "bridge/session/plugins/plugin_inventory.h"
#include "bridge/session/plugins/plugin_paths_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace bridge::server
{
using tovel_session_lib::error;
using tovel_session_lib::os_error_text;

namespace
{
constexpr const char* ALREADY_OPEN = "a folder dialog is already open";
constexpr const char* NO_PICK = "no folder picker is active";
constexpr const char* NOT_YOURS = "folder picker result belongs to a different connection or operation";
constexpr const char* OLD_PROTOCOL =
    "Reload Tovel Session before choosing a folder: this page uses an older folder picker protocol.";

/** The most dialog output kept; a folder path is far shorter, the rest is read and dropped. */
constexpr std::size_t MAX_DIALOG_OUTPUT = 1 << 20;

/** What the dialog delivered: nothing yet, no folder, or a folder path (as its bytes). */
struct PickResult
{
    enum class State
    {
        pending,
        noFolder,
        folder
    };
    State state = State::pending;
    std::string path;
};

std::mutex PICK_OPERATION_LOCK;
std::optional<PickerOperation> PICK_OPERATION;

// Never destroyed: a dialog thread may still deliver while the process exits.
struct PickResultSlot
{
    std::mutex lock;
    PickResult value;
};
PickResultSlot& PICK_RESULT = *new PickResultSlot;

// True from a pick's start until its dialog has ended and delivered; cleared with release ordering
// after the result is stored, so a reader that sees false finds the result.
std::atomic<bool> PICK_IN_FLIGHT { false };

Result<std::string> new_operation_id()
{
    return tovel_session_lib::random_hex (16);
}

bool has_display()
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY" })
        if (const char* value = std::getenv (name); value != nullptr && value[0] != 0)
            return true;
    return false;
}

void picker_thread (std::string title)
{
    ::pthread_setname_np (::pthread_self(), "folder-picker");
    PickResult result { PickResult::State::noFolder, {} };
    try
    {
        if (auto folder = run_folder_dialog (title))
            result = { PickResult::State::folder, std::move (*folder) };
    }
    catch (const std::exception&)
    {
    }
    {
        std::lock_guard<std::mutex> hold (PICK_RESULT.lock);
        PICK_RESULT.value = std::move (result);
    }
    PICK_IN_FLIGHT.store (false, std::memory_order_release);
}

Status check_owner (std::uint64_t connection, const std::string& operationId, bool pluginFolder)
{
    if (! PICK_OPERATION)
        return error (NO_PICK);
    if (PICK_OPERATION->owner != connection || PICK_OPERATION->operationId != operationId
        || PICK_OPERATION->pluginFolder != pluginFolder)
        return error (NOT_YOURS);
    return {};
}

} // namespace

std::optional<std::string> run_folder_dialog (const std::string& title)
{
    if (! has_display())
        return std::nullopt;
    // The title is one argument of its own: nothing in it can reach a shell or another option.
    namespace process = tovel_session_lib::process;
    auto child = process::Child::spawn ({ { "zenity", "--file-selection", "--directory", "--title=" + title },
                                          process::Stdio::Null, process::Stdio::Pipe, process::Stdio::Null });
    if (! child)
        return std::nullopt;
    // Read to its end, so that a dialog saying more than we keep never blocks on the pipe.
    auto read = tovel_session_lib::read_all (child->stdout_pipe().get(), MAX_DIALOG_OUTPUT, tovel_session_lib::AtLimit::Drain);
    auto output = read.ok() ? std::move (*read) : std::string();
    child->stdout_pipe().reset();
    if (! child->wait().success())
        return std::nullopt;

    // Only the line feed that ends the output goes: blanks at either end belong to the folder's name.
    if (! output.empty() && output.back() == '\n')
        output.pop_back();
    if (output.empty())
        return std::nullopt;
    return output;
}

Result<std::string> begin_folder_pick (std::uint64_t connection, bool pluginFolder, const std::string& title)
{
    std::lock_guard<std::mutex> hold (PICK_OPERATION_LOCK);
    if (PICK_OPERATION || PICK_IN_FLIGHT.load (std::memory_order_acquire))
        return error (ALREADY_OPEN);
    auto operationId = new_operation_id();
    if (! operationId)
        return operationId;
    PICK_OPERATION = PickerOperation { *operationId, connection, pluginFolder };
    if (PICK_IN_FLIGHT.exchange (true, std::memory_order_acq_rel))
    {
        PICK_OPERATION.reset();
        return error (ALREADY_OPEN);
    }
    {
        std::lock_guard<std::mutex> holdResult (PICK_RESULT.lock);
        PICK_RESULT.value = {};
    }
    // A pick whose dialog never started must not stay current or keep the flag set.
    auto failed = [] (const std::string& why) -> Result<std::string> {
        PICK_OPERATION.reset();
        PICK_IN_FLIGHT.store (false, std::memory_order_release);
        return error ("could not start the folder dialog: " + why);
    };
    try
    {
        std::thread (picker_thread, title).detach();
    }
    catch (const std::system_error& e)
    {
        return failed (os_error_text (e.code().value()));
    }
    catch (const std::exception& e)
    {
        return failed (e.what());
    }
    return operationId;
}

Result<nlohmann::json> finish_folder_pick (std::uint64_t connection, const std::string& operationId, bool pluginFolder)
{
    PickResult taken;
    {
        std::lock_guard<std::mutex> hold (PICK_OPERATION_LOCK);
        if (auto owned = check_owner (connection, operationId, pluginFolder); ! owned)
            return error (owned.error());
        if (PICK_IN_FLIGHT.load (std::memory_order_acquire))
            return nlohmann::json { { "pending", true } };
        {
            std::lock_guard<std::mutex> holdResult (PICK_RESULT.lock);
            taken = std::exchange (PICK_RESULT.value, {});
        }
        PICK_OPERATION.reset();
    }

    if (taken.state != PickResult::State::folder)
        return nlohmann::json { { "done", true }, { "path", nullptr } };
    // Authorisation uses the folder's own bytes; the page gets it as text.
    const auto pathText = tovel_session_lib::lossy_utf8 (taken.path);
    if (! pluginFolder)
    {
        authorize_library_root (taken.path);
        return nlohmann::json { { "done", true }, { "path", pathText } };
    }
    auto inventory = tovel_plugin_paths::store::add_picked_root (tovel_session_lib::config_dir(), taken.path);
    if (! inventory)
        return error (inventory.error());
    if (inventory->warning)
        base::log_line ("[bridge] plugin folder policy warning: " + base::escape_control (*inventory->warning));
    return nlohmann::json { { "done", true },
                            { "inventory", tovel_plugin_paths::store::inventory_json (*inventory) },
                            { "path", pathText } };
}

Result<nlohmann::json> cancel_folder_pick (std::uint64_t connection, const std::string& operationId, bool pluginFolder)
{
    std::lock_guard<std::mutex> hold (PICK_OPERATION_LOCK);
    if (auto owned = check_owner (connection, operationId, pluginFolder); ! owned)
        return error (owned.error());
    PICK_OPERATION.reset();
    if (! PICK_IN_FLIGHT.load (std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> holdResult (PICK_RESULT.lock);
        PICK_RESULT.value = {};
    }
    return nlohmann::json { { "cancelled", true } };
}

void clear_folder_pick_for (std::uint64_t connection)
{
    std::lock_guard<std::mutex> hold (PICK_OPERATION_LOCK);
    if (PICK_OPERATION && PICK_OPERATION->owner == connection)
        PICK_OPERATION.reset();
}

Status require_folder_picker_protocol (const nlohmann::json& args)
{
    if (args.is_object())
        if (const auto it = args.find ("pickerProtocol"); it != args.end())
        {
            if (it->is_number_unsigned() && it->get<std::uint64_t>() == 1)
                return {};
            if (it->is_number_integer() && it->get<std::int64_t>() == 1)
                return {};
        }
    return error (OLD_PROTOCOL);
}
} // namespace bridge::server
