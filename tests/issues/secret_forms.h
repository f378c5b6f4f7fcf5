// A generated table of texts that hold secrets: every form the redaction names (each credential
// header scheme, bearer tokens, secret names in assignments and JSON, URL credentials and
// queries), each with every kind of separator between its parts, placed in every surrounding a
// log or report writes it in. Each secret part is a canary drawn from a fixed seed, so the table
// is the same on every run and a canary found in a scrubbed text was let out.
#pragma once

#include <string>
#include <vector>

namespace brx::test {

struct SecretText {
    std::string name;
    std::string text;
    // The canaries the text holds; each starts with "SEKRIT".
    std::vector<std::string> canaries;
};

const std::vector<SecretText>& generated_secret_texts();

// Whether any canary of the text, or the random part of one, is in `scrubbed`.
bool leaks_canary(const SecretText& text, const std::string& scrubbed);

} // namespace brx::test
