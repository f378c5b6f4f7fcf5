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

// Every form in every surrounding, line pairs (a line of a log or a settings file, then a line
// with a secret, across line breaks, folded lines and escaped line breaks in JSON strings), and
// documents of several such lines.
const std::vector<SecretText>& generated_secret_texts();

// A text without a secret, and words of it that scrubbing must leave as they are.
struct OrdinaryText {
    std::string name;
    std::string text;
    std::vector<std::string> words;
};

// Prose, settings files, stack traces, HTTP dumps and challenges without a credential.
const std::vector<OrdinaryText>& ordinary_texts();

// Whether any canary of the text, or the random part of one, is in `scrubbed`.
bool leaks_canary(const SecretText& text, const std::string& scrubbed);

} // namespace brx::test
