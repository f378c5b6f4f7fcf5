/*
 * Works out which output devices the page can offer and which one the engine should open,
 * comparing display names only. Each function asks the enumerator again on every call. A
 * resolution either carries the handle of the preferred device or no handle plus the default's
 * name, and a selection packs the preferred name, the active name and any fallback sentence for
 * the page.
 */
#include "audio/audio_devices.h"

#include "core/text.h"

#include <algorithm>

namespace brx::audio {

namespace {

    // A missing default device and an unreadable default name both come out as "no default". The
    // name read's error is dropped, so listing and resolving still go on.
    std::optional<std::string> default_device_name(OutputDeviceEnumerator& enumerator)
    {
        auto device = enumerator.default_output_device();
        if (!device)
            return std::nullopt;
        auto name = device_display_name(enumerator, *device);
        if (!name)
            return std::nullopt;
        return *name;
    }

} // namespace

Json AudioOutputDeviceInfo::to_json() const
{
    Json out = Json::object();
    out["name"] = name;
    out["isDefault"] = is_default;
    return out;
}

Json AudioOutputDeviceSelection::to_json() const
{
    Json out = Json::object();
    out["preferredDeviceName"] = json_or_null(preferred_device_name);
    out["activeDeviceName"] = json_or_null(active_device_name);
    out["usingSystemDefault"] = using_system_default;
    out["fallbackMessage"] = json_or_null(fallback_message);
    return out;
}

// " Speakers " becomes "Speakers"; "   " becomes absent.
std::optional<std::string> normalize_device_name(const std::optional<std::string>& name)
{
    if (!name)
        return std::nullopt;
    auto trimmed = trim_whitespace(*name);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> device_display_name(
    OutputDeviceEnumerator& enumerator, const DeviceHandle& device)
{
    auto name = enumerator.description_name(device);
    if (!name)
        return fail("failed to read output device name: " + name.error());
    return *name;
}

Result<std::vector<AudioOutputDeviceInfo>> list_output_devices(OutputDeviceEnumerator& enumerator)
{
    // A device is marked default by name equality, so every listed device sharing the default's
    // name is marked.
    const auto default_name = default_device_name(enumerator);
    auto devices = enumerator.devices();
    if (!devices)
        return fail("failed to enumerate output devices: " + devices.error());
    std::vector<AudioOutputDeviceInfo> out;
    for (const auto& device : *devices) {
        // Devices that cannot output are skipped before their names are read.
        if (!enumerator.supports_output(device))
            continue;
        TRY_ASSIGN(auto name, device_display_name(enumerator, device));
        const bool is_default = default_name && *default_name == name;
        out.push_back(AudioOutputDeviceInfo { std::move(name), is_default });
    }
    // Sorted by byte-wise name order; the stable sort keeps the enumerator's order among equal
    // names.
    std::stable_sort(
        out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

DeviceResolution resolve_output_device(
    OutputDeviceEnumerator& enumerator, const std::optional<std::string>& preferred)
{
    const auto default_name = default_device_name(enumerator);
    const auto wanted = normalize_device_name(preferred);
    // With no preference the default device is opened without a handle and without a message.
    if (!wanted)
        return DeviceResolution { default_name, std::nullopt, std::nullopt };

    // A failed enumeration is treated like a missing device and falls through to the fallback. A
    // device whose name cannot be read is skipped, and the first name match wins.
    if (auto devices = enumerator.devices()) {
        for (const auto& device : *devices) {
            if (!enumerator.supports_output(device))
                continue;
            auto name = device_display_name(enumerator, device);
            if (name && *name == *wanted)
                return DeviceResolution { *wanted, std::nullopt, device };
        }
    }
    // With wanted "USB" and default "Speakers", the message reads: Preferred output device "USB"
    // is unavailable. Using system default (Speakers). With no default name, the parenthesis is
    // left out.
    const std::string suffix = default_name ? " (" + *default_name + ")" : "";
    return DeviceResolution {
        default_name,
        "Preferred output device \"" + *wanted + "\" is unavailable. Using system default" + suffix
            + ".",
        std::nullopt,
    };
}

AudioOutputDeviceSelection build_output_device_selection(
    const std::optional<std::string>& preferred, const std::optional<std::string>& active,
    const std::optional<std::string>& fallback)
{
    AudioOutputDeviceSelection selection;
    selection.preferred_device_name = normalize_device_name(preferred);
    selection.active_device_name = normalize_device_name(active);
    // Follows the preference, not the active device: a missing preferred device still counts as a
    // preference here.
    selection.using_system_default = !selection.preferred_device_name.has_value();
    // A blank fallback is dropped; any other fallback is kept untrimmed.
    if (fallback && !trim_whitespace(*fallback).empty())
        selection.fallback_message = *fallback;
    return selection;
}

} // namespace brx::audio
