#include "audio/audio_output.h"

#include <SDL2/SDL.h>
#include <mutex>
#include <string>

namespace brx::audio {

namespace {

    // SDL's audio calls are not meant to race one another; every call of this file goes through it.
    std::mutex& sdl_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    // Brings SDL's audio subsystem up on first use; it then stays up until exit, so that device
    // listings and re-opens never pay for a driver restart. A failed start is tried again next
    // time, so a sound server that comes up later is still found.
    bool ensure_sdl_audio(std::string& error)
    {
        static bool initialised = false;
        if (!initialised) {
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0)
                initialised = true;
            else
                error = SDL_GetError();
        }
        return initialised;
    }

    // Capture devices are listed too, marked by their key, so that "supports output" has a meaning.
    constexpr char kOutputPrefix[] = "out:";
    constexpr char kCapturePrefix[] = "in:";

    class SdlEnumerator final : public OutputDeviceEnumerator {
    public:
        std::optional<DeviceHandle> default_output_device() override
        {
            std::lock_guard lock(sdl_mutex());
            std::string error;
            if (!ensure_sdl_audio(error))
                return std::nullopt;
            char* name = nullptr;
            SDL_AudioSpec spec {};
            if (SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0 || !name)
                return std::nullopt;
            DeviceHandle handle { std::string(kOutputPrefix) + name };
            SDL_free(name);
            return handle;
        }

        Result<std::vector<DeviceHandle>> devices() override
        {
            std::lock_guard lock(sdl_mutex());
            std::string error;
            if (!ensure_sdl_audio(error))
                return fail(error);
            std::vector<DeviceHandle> out;
            for (int capture = 0; capture <= 1; ++capture) {
                const int count = SDL_GetNumAudioDevices(capture);
                for (int i = 0; i < count; ++i) {
                    const char* name = SDL_GetAudioDeviceName(i, capture);
                    if (name)
                        out.push_back(DeviceHandle {
                            std::string(capture ? kCapturePrefix : kOutputPrefix) + name });
                    else
                        out.push_back(
                            DeviceHandle { std::string(capture ? kCapturePrefix : kOutputPrefix) });
                }
            }
            return out;
        }

        bool supports_output(const DeviceHandle& device) override
        {
            return device.key.starts_with(kOutputPrefix);
        }

        Result<std::string> description_name(const DeviceHandle& device) override
        {
            const auto colon = device.key.find(':');
            std::string name = device.key.substr(colon + 1);
            if (name.empty())
                return fail("the audio driver gave no name for this device");
            return name;
        }
    };

    class SdlOutput final : public AudioOutput {
    public:
        ~SdlOutput() override
        {
            if (m_device != 0) {
                std::lock_guard lock(sdl_mutex());
                // Closing waits for a running callback; after it the mixer is no longer rendered.
                SDL_CloseAudioDevice(m_device);
            }
        }

        Mixer& mixer() override { return *m_mixer; }
        const std::optional<DeviceHandle>& device() const override { return m_handle; }

        // Devices open paused, so the callback cannot run before the mixer exists; the rate is the
        // device's own and the mixer is built for it.
        static Result<std::unique_ptr<AudioOutput>> open(
            const char* name, const std::optional<DeviceHandle>& handle)
        {
            std::unique_ptr<SdlOutput> output(new SdlOutput());
            output->m_handle = handle;
            SDL_AudioSpec want {};
            want.freq = 48000;
            want.format = AUDIO_F32SYS;
            want.channels = static_cast<Uint8>(kOutputChannels);
            want.samples = 1024;
            want.callback = &SdlOutput::callback;
            want.userdata = output.get();
            SDL_AudioSpec have {};
            output->m_device
                = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            if (output->m_device == 0)
                return fail(SDL_GetError());
            output->m_mixer = std::make_unique<Mixer>(static_cast<std::uint32_t>(have.freq));
            SDL_PauseAudioDevice(output->m_device, 0);
            return std::unique_ptr<AudioOutput>(std::move(output));
        }

    private:
        SdlOutput() = default;

        static void callback(void* user, Uint8* stream, int len)
        {
            auto* self = static_cast<SdlOutput*>(user);
            const auto frames = static_cast<std::size_t>(len) / (sizeof(float) * kOutputChannels);
            self->m_mixer->render(reinterpret_cast<float*>(stream), frames);
        }

        SDL_AudioDeviceID m_device = 0;
        std::optional<DeviceHandle> m_handle;
        std::unique_ptr<Mixer> m_mixer;
    };

    class SdlBackend final : public AudioBackend {
    public:
        OutputDeviceEnumerator& enumerator() override { return m_enumerator; }

        Result<std::unique_ptr<AudioOutput>> open_output(
            const std::optional<DeviceHandle>& device) override
        {
            std::unique_lock lock(sdl_mutex());
            std::string error;
            if (!ensure_sdl_audio(error))
                return fail(error);
            std::string name;
            if (device) {
                if (!m_enumerator.supports_output(*device))
                    return fail("the device does not support output");
                name = device->key.substr(device->key.find(':') + 1);
            }
            return SdlOutput::open(device ? name.c_str() : nullptr, device);
        }

    private:
        SdlEnumerator m_enumerator;
    };

} // namespace

std::shared_ptr<AudioBackend> system_audio_backend()
{
    static std::shared_ptr<AudioBackend> backend = std::make_shared<SdlBackend>();
    return backend;
}

std::shared_ptr<OutputDeviceEnumerator> system_output_device_enumerator()
{
    auto backend = system_audio_backend();
    return std::shared_ptr<OutputDeviceEnumerator>(backend, &backend->enumerator());
}

} // namespace brx::audio
