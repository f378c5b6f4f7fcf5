// Reading Sentry envelopes back with the Sentry SDK's own parser (`parseEnvelope` of the npm
// package @sentry/core, run by node), and the fake endpoint's DSN. Tests that need the parser skip
// when node or the package is missing (npm ci at the repository root installs it).
#pragma once

#include "core/json.h"
#include "core/result.h"
#include "support/loopback_server.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brx::test {

inline const std::string kEnvelopePath = "/api/42/envelope/";
inline const std::string kExpectedEnvelopeQuery
    = "sentry_key=pubkey&sentry_client=brivanta-desktop/0.2.23";

std::optional<std::filesystem::path> sentry_sdk_node();

// The envelope as the SDK reads it: {"header": ..., "items": [[item header, payload], ...]}, with
// binary payloads as {"base64": ...}.
Result<Json> parse_with_sentry_sdk(const std::string& envelope);

// "http://pubkey@127.0.0.1:<port>/42".
std::string server_dsn(const LoopbackServer& server);

} // namespace brx::test

// Skips the calling test when the SDK parser is not available.
#define BRX_REQUIRE_SENTRY_SDK()                                                                  \
    do {                                                                                          \
        if (!::brx::test::sentry_sdk_node())                                                      \
            GTEST_SKIP() << "node with @sentry/core is needed (npm ci at the repository root)";   \
    } while (0)
