// The eleven audio commands. Their bodies live with the engine (audio/audio_commands.h); this file
// decodes their arguments (the bridge state first, then the JSON keys) and binds their failure
// reports to the issue reporter, loading the settings only when a report is made.
#include "audio/audio_commands.h"

#include "commands/dispatcher.h"
#include "config/app_config.h"
#include "issues/emission.h"

namespace brx::commands {

namespace {

    using audio::AudioEngineBridgeState;

    void report_audio_failure(std::string_view component, std::string_view action,
        std::string_view error, const std::map<std::string, std::string>& tags)
    {
        auto loaded = load_or_create_from(default_vexmold_home());
        const AppConfig settings = loaded ? std::move(*loaded) : AppConfig::defaults();
        report_actionable_command_failure(settings, component, action, error, tags);
    }

    Result<std::shared_ptr<AudioEngineBridgeState>> audio_state(CommandContext& ctx)
    {
        return ctx.state<AudioEngineBridgeState>("state");
    }

} // namespace

void register_audio_commands(CommandTable& table)
{
    const audio::AudioFailureReport report = report_audio_failure;

    table.add("audio_load_tracks", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        TRY_ASSIGN(auto raw, ctx.json_arg("tracks"));
        auto tracks = audio::decode_track_requests(raw);
        if (!tracks)
            return fail(invalid_type_text(
                ctx.command(), "tracks", "a sequence of [trackId, [path, ...]] pairs", raw));
        return audio::audio_load_tracks(*state, *tracks, report);
    });
    table.add("audio_play", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        return audio::audio_play(*state, report);
    });
    table.add("audio_pause", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        return audio::audio_pause(*state, report);
    });
    table.add("audio_seek", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        TRY_ASSIGN(double position, ctx.number_arg("positionSeconds"));
        return audio::audio_seek(*state, position, report);
    });
    table.add("audio_set_track_volume", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        TRY_ASSIGN(auto track_id, ctx.string_arg("trackId"));
        TRY_ASSIGN(double volume, ctx.number_arg("volume"));
        return audio::audio_set_track_volume(*state, track_id, volume, report);
    });
    table.add("audio_set_output_volume", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        TRY_ASSIGN(double volume, ctx.number_arg("volume"));
        return audio::audio_set_output_volume(*state, volume, report);
    });
    // The page polls the status while a load or a seek holds the engine; it reads the cache and
    // only tries the engine, so it is the one audio command that never waits.
    table.add(
        "audio_get_status",
        [](CommandContext& ctx) -> Result<Json> {
            TRY_ASSIGN(auto state, audio_state(ctx));
            return audio::audio_get_status(*state);
        },
        CommandKind::Quick);
    table.add("audio_recover_output", [report](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        return audio::audio_recover_output(*state, report);
    });
    table.add("audio_list_output_devices", [](CommandContext&) -> Result<Json> {
        return audio::audio_list_output_devices(*audio::system_output_device_enumerator());
    });
    table.add("audio_get_output_device", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        return audio::audio_get_output_device(*state);
    });
    table.add("audio_set_output_device", [](CommandContext& ctx) -> Result<Json> {
        TRY_ASSIGN(auto state, audio_state(ctx));
        TRY_ASSIGN(auto device_name, ctx.optional_string_arg("deviceName"));
        return audio::audio_set_output_device(*state, device_name, default_vexmold_home());
    });
}

} // namespace brx::commands
