// Credentials in free text: what is redacted and what stays.
#include "issues/secret_redaction.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

    TEST(SecretRedactionTest, ValuesGoNamesStay)
    {
        const std::vector<std::pair<std::string, std::string>> cases = {
            { "Authorization: Bearer abc.def", "Authorization: <redacted>" },
            { "authorization=Basic dXNlcjpwdw==\nnext line", "authorization=<redacted>\nnext line" },
            { "{\"Authorization\": \"Bearer x y\"}", "{\"Authorization\": \"<redacted>\"}" },
            { "sent with bearer tok_123-4/5= ok", "sent with bearer <redacted> ok" },
            { "token=t1&key=k2;secret=s3, password=p4", "token=<redacted>&key=<redacted>;secret=<redacted>, password=<redacted>" },
            { "API_KEY = 'quoted value' x", "API_KEY = '<redacted>' x" },
            { "access_token=abc client_secret=def", "access_token=<redacted> client_secret=<redacted>" },
            { "{\"password\": \"hunter2\", \"user\": \"bob\"}", "{\"password\": \"<redacted>\", \"user\": \"bob\"}" },
            // Nothing to redact: no assignment, or an empty value.
            { "the key of the song is E", "the key of the song is E" },
            { "password: later", "password: later" },
            { "token= spaced", "token= <redacted>" },
            { "token=", "token=" },
            { "keyboard=1 bearer", "keyboard=1 bearer" },
            { "", "" },
        };
        for (const auto& [input, expected] : cases)
            EXPECT_EQ(redact_secrets(input), expected) << input;
    }

} // namespace
} // namespace brx
