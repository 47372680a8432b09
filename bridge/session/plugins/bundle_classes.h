#pragma once
// Listing the VST3 classes of a bundle by running rackmond's inspector.

#include "bridge/session/core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tovel_session_lib
{
/** One VST3 class of a bundle, as the inspector prints it. */
struct Vst3SubPlugin
{
    std::string name;
    std::string vendor;
    std::string version;
    std::string category;
    std::string format;
    std::int64_t unique_id = 0;
    std::int32_t num_inputs = 0;
    std::int32_t num_outputs = 0;
    bool is_instrument = false;
};

/** How long an inspection may run before the inspector is killed: a plug-in whose loading never
    ends must not hold the caller. */
inline constexpr std::chrono::seconds INSPECT_TIME_LIMIT { 60 };

/** The page's form: the nine fields under their own names. */
nlohmann::json vst3_sub_plugin_json (const Vst3SubPlugin& plugin);

/** Runs the located rackmond with the bundle path as its one argument and reads the classes it prints. */
Result<std::vector<Vst3SubPlugin>> vst3_inspect_impl (std::string path);

/** The same with a given engine and time limit. */
Result<std::vector<Vst3SubPlugin>> vst3_inspect_with (const std::filesystem::path& engine, const std::string& path,
                                                      std::chrono::milliseconds limit = INSPECT_TIME_LIMIT);

/** Reads the inspector's standard output: one JSON array of nine-key records, nothing else. */
Result<std::vector<Vst3SubPlugin>> parse_inspector_output (const std::string& out);
} // namespace tovel_session_lib
