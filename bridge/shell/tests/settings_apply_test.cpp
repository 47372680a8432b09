/*
 * Checks two pure steps between the stored settings and the audio device: resolving the chosen
 * driver and device, and reading the buffer size from its text. Both give nullopt when there is
 * nothing usable to apply, and both are driven by tables whose rows are independent.
 */
#include "bridge/shell/settings_apply.h"

#include <gtest/gtest.h>

namespace
{
using namespace bridge::shell;

TEST (SettingsApply, TheStoredChoiceResolvesToADevice)
{
    struct Case
    {
        const char* name;
        bridge::base::Settings settings;
        std::optional<bridge::base::DeviceChoice> expected;
    };
    const auto with = [] (std::string driver, std::string device, std::string default_driver, std::string default_device) {
        bridge::base::Settings s;
        s.driver = std::move (driver);
        s.device = std::move (device);
        s.default_driver = std::move (default_driver);
        s.default_device = std::move (default_device);
        return s;
    };
    // "Default" is filled from the recorded pair, but a recorded device counts just for its own
    // driver: ALSA with "Default" does not borrow JACK's "system". An empty device is not treated
    // as "Default".
    const Case cases[] = {
        { "Default and Default with nothing recorded", with ("Default", "Default", "", ""), std::nullopt },
        { "Default and Default take the recorded default", with ("Default", "Default", "JACK", "system"), bridge::base::DeviceChoice { "JACK", "system" } },
        { "a type and a device as chosen", with ("ALSA", "hw:1", "JACK", "system"), bridge::base::DeviceChoice { "ALSA", "hw:1" } },
        { "the recorded type chosen by name, device Default", with ("JACK", "Default", "JACK", "system"), bridge::base::DeviceChoice { "JACK", "system" } },
        { "another type than the recorded one, device Default", with ("ALSA", "Default", "JACK", "system"), std::nullopt },
        { "a device but no type anywhere", with ("Default", "system", "", ""), std::nullopt },
        { "an empty chosen device", with ("JACK", "", "JACK", "system"), std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.settings.resolve(), c.expected) << c.name;
}

TEST (SettingsApply, OnlyPowersOfTwoFrom32To2048AreBufferSizes)
{
    struct Case
    {
        const char* text;
        std::optional<uint32_t> frames;
    };
    // 4294967552 is 2^32 + 256, so a parser that cut it to 32 bits would accept it as 256. A
    // leading plus or zeros pass, a trailing blank does not.
    const Case cases[] = {
        { "256", 256 }, { "32", 32 }, { "2048", 2048 }, { "+512", 512 }, { "0064", 64 },
        { "Default", std::nullopt }, { "", std::nullopt }, { "100", std::nullopt }, { "16", std::nullopt },
        { "4096", std::nullopt }, { "-64", std::nullopt }, { "256 ", std::nullopt }, { "4294967552", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (stored_buffer_size (c.text), c.frames) << '"' << c.text << '"';
}
} // namespace
