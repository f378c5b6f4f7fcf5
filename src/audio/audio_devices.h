// Output devices as the page sees them. Devices are known by display name only: a remembered name
// is resolved afresh against the devices connected now, falling back to the system default with a
// sentence that says why. The platform's enumerator sits behind `OutputDeviceEnumerator`, so the
// rules here are tested against a scripted one; nothing in this file keeps state between calls.
#pragma once

#include "core/json.h"
#include "core/result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brx::audio {

// The enumerator's own identity of a device; only passed on.
struct DeviceHandle {
    std::string key;
    bool operator==(const DeviceHandle&) const = default;
};

class OutputDeviceEnumerator {
public:
    virtual ~OutputDeviceEnumerator() = default;
    virtual std::optional<DeviceHandle> default_output_device() = 0;
    virtual Result<std::vector<DeviceHandle>> devices() = 0;
    virtual bool supports_output(const DeviceHandle& device) = 0;
    // The device's display name, or the enumerator's own error message.
    virtual Result<std::string> description_name(const DeviceHandle& device) = 0;
};

struct AudioOutputDeviceInfo {
    std::string name;
    bool is_default = false;

    Json to_json() const;
    bool operator==(const AudioOutputDeviceInfo&) const = default;
};

struct AudioOutputDeviceSelection {
    std::optional<std::string> preferred_device_name;
    std::optional<std::string> active_device_name;
    bool using_system_default = true;
    std::optional<std::string> fallback_message;

    Json to_json() const;
    bool operator==(const AudioOutputDeviceSelection&) const = default;
};

struct DeviceResolution {
    std::optional<std::string> active_device_name;
    std::optional<std::string> fallback_message;
    // Present only when the preferred device was found.
    std::optional<DeviceHandle> device;
};

Result<std::string> device_display_name(
    OutputDeviceEnumerator& enumerator, const DeviceHandle& device);
Result<std::vector<AudioOutputDeviceInfo>> list_output_devices(OutputDeviceEnumerator& enumerator);
DeviceResolution resolve_output_device(
    OutputDeviceEnumerator& enumerator, const std::optional<std::string>& preferred);
AudioOutputDeviceSelection build_output_device_selection(
    const std::optional<std::string>& preferred, const std::optional<std::string>& active,
    const std::optional<std::string>& fallback);

// The trimmed name, absent when none was given or nothing is left after trimming.
std::optional<std::string> normalize_device_name(const std::optional<std::string>& name);

// The enumerator of the system's audio host (SDL's current audio driver).
std::shared_ptr<OutputDeviceEnumerator> system_output_device_enumerator();

} // namespace brx::audio
