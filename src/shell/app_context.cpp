/*
 * Assembles the shell's AppContext from the configured CSP, the permission manifest and "main"
 * access list, the embedded page assets and script hashes, and the updater settings.
 * build_app_context_on_large_stack runs a builder on its own thread with an 8 MiB stack and waits
 * for it. If that builder panicked or produced nothing, it ends the process with status 101.
 */
#include "shell/app_context.h"

#include "core/os_error.h"
#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>

#ifndef BRX_SHELL_UPDATE_ORIGIN
// This default applies only when the build defines no origin. The public key has no default, so
// leaving it out stops compilation.
#define BRX_SHELL_UPDATE_ORIGIN "https://updates.brivanta.com"
#endif
#ifndef BRX_SHELL_UPDATE_PUBLIC_KEY
#error "BRX_SHELL_UPDATE_PUBLIC_KEY is a build setting"
#endif

namespace brx::shell {

namespace {

    // The update feed's target and architecture placeholders are filled by the updater when it
    // fetches, never here. The host and the key are build settings.
    const std::string kUpdateFeed = std::string(BRX_SHELL_UPDATE_ORIGIN)
        + "/shell-updates/stable/{{target}}-{{arch}}.json";
    // Base64 of a minisign public key file (comment line and key line).
    constexpr std::string_view kUpdaterPublicKey = BRX_SHELL_UPDATE_PUBLIC_KEY;

} // namespace

// updater_settings becomes a JSON object with one endpoint, the templated feed URL, and "pubkey",
// the key text as built in.
AppContext app_context(
    std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes)
{
    AppContext context;
    context.configured_csp = std::string(kConfiguredCsp);
    context.app_manifest = application_permission_manifest();
    context.access = main_window_access_list();
    context.assets = assets;
    context.script_hashes = script_hashes;
    context.updater_settings = Json::object();
    context.updater_settings["endpoints"] = Json::array({ std::string(kUpdateFeed) });
    context.updater_settings["pubkey"] = std::string(kUpdaterPublicKey);
    return context;
}

AppContext app_context()
{
    return app_context(page_assets::embedded_assets(), page_assets::script_csp_hashes());
}

namespace {

    // The caller's stack frame holds this job. The worker writes context and panicked, and the
    // caller reads them only after pthread_join has returned.
    struct ContextThread {
        AppContext (*build)();
        std::optional<AppContext> context;
        bool panicked = false;
    };

    void* context_thread_main(void* raw)
    {
        auto* job = static_cast<ContextThread*>(raw);
        set_current_thread_name("app-context");
        // catch_panic keeps a panic inside the thread, and context stays empty when build does not
        // finish.
        auto outcome = catch_panic([&] { job->context.emplace(job->build()); });
        job->panicked = outcome.panicked;
        return nullptr;
    }

} // namespace

AppContext build_app_context_on_large_stack(AppContext (*build)())
{
    ContextThread job { build, std::nullopt, false };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, context_thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        panic("unable to create thread with 8MiB stack: " + os_error_text(error));
    pthread_join(thread, nullptr);
    // std::_Exit runs no atexit handlers or destructors and does not flush streams, which is why
    // stderr is flushed by hand first.
    if (job.panicked || !job.context) {
        std::fputs(
            "error: the generated application context panicked during its creation\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

} // namespace brx::shell
