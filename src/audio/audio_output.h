// The seam between the engine and the platform's audio: a backend enumerates devices and opens an
// output (a "connection"); an open output owns the mixer that its audio thread renders. The system
// backend is SDL; tests use backends whose outputs they render by hand.
#pragma once

#include "audio/audio_devices.h"
#include "audio/mixer.h"
#include "core/result.h"

#include <memory>
#include <optional>

namespace brx::audio {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual Mixer& mixer() = 0;
    // The device the output was opened on; none for the system default.
    virtual const std::optional<DeviceHandle>& device() const = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual OutputDeviceEnumerator& enumerator() = 0;
    // Opens the given device, or the system default when none is given. The error text is the
    // platform's message.
    virtual Result<std::unique_ptr<AudioOutput>> open_output(
        const std::optional<DeviceHandle>& device)
        = 0;
};

// SDL's audio: the driver that SDL picks (or SDL_AUDIODRIVER names), float stereo output at the
// device's own rate, rendered on SDL's audio thread.
std::shared_ptr<AudioBackend> system_audio_backend();

} // namespace brx::audio
