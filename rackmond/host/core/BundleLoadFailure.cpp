#include "rackmond/host/core/BundleLoadFailure.h"

#include "rackmond/host/core/BundlePath.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <vector>

namespace
{
// Where the VST3 layer looks for a bundle's module on this machine.
juce::File moduleOf (const juce::String& bundlePath)
{
    utsname machine {};
    if (::uname (&machine) != 0)
        return {};
    const juce::File bundle (absoluteBundlePath (bundlePath));
    return bundle.getChildFile ("Contents")
        .getChildFile (juce::String (machine.machine) + "-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

// The address space the module's loadable segments span; 0 when its headers do not read.
uint64_t loadSpan (const juce::File& module)
{
    std::ifstream in (module.getFullPathName().toStdString(), std::ios::binary);
    Elf64_Ehdr header {};
    if (! in.read (reinterpret_cast<char*> (&header), sizeof header) || std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof (Elf64_Phdr) || header.e_phnum > 256)
        return 0;
    std::vector<Elf64_Phdr> segments (header.e_phnum);
    in.seekg ((std::streamoff) header.e_phoff);
    if (! in.read (reinterpret_cast<char*> (segments.data()), (std::streamsize) (segments.size() * sizeof (Elf64_Phdr))))
        return 0;
    uint64_t low = UINT64_MAX, high = 0;
    for (const auto& s : segments)
        if (s.p_type == PT_LOAD)
        {
            low = std::min (low, s.p_vaddr);
            high = std::max (high, s.p_vaddr + s.p_memsz);
        }
    return high > low ? high - low : 0;
}

// True when the system refuses memory of the module's size now: the loader's "failed to map
// segment" then means out of memory (an address-space limit, or more than the machine may
// commit), not a file it cannot map.
bool spanRefused (const juce::File& module)
{
    const uint64_t span = loadSpan (module);
    if (span == 0)
        return false;
    void* probe = ::mmap (nullptr, (size_t) span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return errno == ENOMEM;
    ::munmap (probe, (size_t) span);
    return false;
}
} // namespace

juce::String bundleLoadFailure (const juce::String& bundlePath)
{
    const auto module = moduleOf (bundlePath);
    if (! module.existsAsFile())
        return {};
    const auto path = module.getFullPathName().toStdString();

    // Still loaded when the VST3 layer kept it: what it exports tells, and nothing runs twice.
    if (void* loaded = ::dlopen (path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD))
    {
        juce::String why;
        using FactoryFunction = void* (*)();
        if (auto factory = reinterpret_cast<FactoryFunction> (::dlsym (loaded, "GetPluginFactory")); factory == nullptr)
            why = module.getFileName() + " exports no GetPluginFactory";
        // Asked again as the VST3 layer asks whenever it has none; a factory it did get is
        // referenced once more and stays for as long as the module, which is never unloaded.
        else if (factory() == nullptr)
            why = "GetPluginFactory of " + module.getFileName() + " returned no factory";
        ::dlclose (loaded);
        return why;
    }

    if (void* opened = ::dlopen (path.c_str(), RTLD_LAZY | RTLD_LOCAL))
    {
        // It loads now: the VST3 layer let it go because its module entry refused.
        const bool hasEntry = ::dlsym (opened, "ModuleEntry") != nullptr;
        ::dlclose (opened);
        return hasEntry ? "ModuleEntry of " + module.getFileName() + " failed" : juce::String();
    }
    const char* reason = ::dlerror();
    const juce::String text = reason != nullptr ? juce::String::fromUTF8 (reason) : "cannot load " + module.getFullPathName();
    if (text.contains ("failed to map segment") && spanRefused (module))
        return "out of memory: " + text;
    return text;
}

void findBundleClasses (juce::VST3PluginFormat& format, const juce::String& bundlePath,
                        juce::OwnedArray<juce::PluginDescription>& classes)
{
    if (bundlePath.isNotEmpty() && moduleOf (bundlePath).existsAsFile())
        format.findAllTypesForFile (classes, bundlePath);
}
