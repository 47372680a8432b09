#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovel_test
{
/** A fresh temporary folder, removed with everything in it when destroyed. */
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    const std::filesystem::path& path() const { return root; }
    /** Writes a file (making its folders) and returns its path. */
    std::filesystem::path write (const std::filesystem::path& relative, const std::string& contents) const;

private:
    std::filesystem::path root;
};

/** Sets environment variables for its lifetime and puts the old values back after. */
class ScopedEnv
{
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

    void set (const std::string& name, const std::string& value);
    void unset (const std::string& name);

private:
    void remember (const std::string& name);
    std::map<std::string, std::optional<std::string>> saved;
};

/** A temporary HOME: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR point inside it. */
class TempHome
{
public:
    TempHome();

    const std::filesystem::path& home() const { return dir.path(); }
    std::filesystem::path configHome() const { return dir.path() / ".config"; }
    std::filesystem::path dataHome() const { return dir.path() / ".local/share"; }
    std::filesystem::path tmp() const { return dir.path() / "tmp"; }
    ScopedEnv& env() { return vars; }

private:
    TempDir dir;
    ScopedEnv vars;
};
} // namespace tovel_test
