/*
 * Runs the Sentry SDK's envelope parser by writing the envelope to a temporary file and handing it
 * to the parse script under node, then parses the script's stdout as JSON. sentry_sdk_node serves
 * as both the availability check and the source of the node path.
 */
#include "issues/sentry_sdk.h"

#include "core/process.h"
#include "support/temp_dir.h"

#include <cstdlib>

namespace brx::test {

namespace {
    const std::filesystem::path kParseScript
        = std::filesystem::path(BRX_SOURCE_DIR) / "tests/issues/parse_envelope.mjs";
}

std::optional<std::filesystem::path> sentry_sdk_node()
{
    const char* path = std::getenv("PATH");
    // When PATH is unset, the search falls back to /usr/bin:/bin.
    auto node = find_in_path("node", path ? path : "/usr/bin:/bin");
    if (!node
        || !std::filesystem::exists(
            std::filesystem::path(BRX_SOURCE_DIR) / "node_modules/@sentry/core"))
        return std::nullopt;
    return node;
}

Result<Json> parse_with_sentry_sdk(const std::string& envelope)
{
    auto node = sentry_sdk_node();
    if (!node)
        return fail("node or @sentry/core is not installed");
    TempDir tmp("brx-envelope");
    const auto file = tmp.write("envelope.bin", envelope);
    TRY_ASSIGN(CapturedOutput out,
        run_and_capture({ node->string(), kParseScript.string(), file.string() }));
    // A nonzero exit reports the script's stderr as the failure.
    if (!out.status.success())
        return fail("parseEnvelope failed: " + out.stderr_text);
    return parse_json(out.stdout_text);
}

std::string server_dsn(const LoopbackServer& server)
{
    // Key "pubkey" and project 42 match kEnvelopePath and kExpectedEnvelopeQuery.
    return "http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/42";
}

} // namespace brx::test
