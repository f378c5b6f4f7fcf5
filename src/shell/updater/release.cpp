#include "shell/updater/release.h"

#include "core/semver.h"
#include "core/text.h"

namespace brx::shell::updater {

namespace {

    void replace_all(std::string& text, std::string_view from, std::string_view to)
    {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }

    std::string_view without_v(std::string_view version)
    {
        version = trim_whitespace(version);
        if (!version.empty() && (version.front() == 'v' || version.front() == 'V'))
            version.remove_prefix(1);
        return version;
    }

    bool is_word_character(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    // Whether the character at `at` carries a word on (seen from the word, looking outwards in
    // `step`): a letter or digit does, and so does a "." with a digit beyond it.
    bool continues_word(std::string_view text, std::size_t at, int step)
    {
        const char c = text[at];
        if (is_word_character(c))
            return true;
        if (c != '.')
            return false;
        const auto beyond = static_cast<std::ptrdiff_t>(at) + step;
        if (beyond < 0 || static_cast<std::size_t>(beyond) >= text.size())
            return false;
        const char next = text[static_cast<std::size_t>(beyond)];
        return next >= '0' && next <= '9';
    }

    bool names_whole_word(std::string_view text, std::string_view word)
    {
        if (word.empty())
            return false;
        for (std::size_t at = text.find(word); at != std::string_view::npos;
             at = text.find(word, at + 1)) {
            const std::size_t end = at + word.size();
            const bool open_left = at == 0 || !continues_word(text, at - 1, -1);
            const bool open_right = end == text.size() || !continues_word(text, end, 1);
            if (open_left && open_right)
                return true;
        }
        return false;
    }

} // namespace

Status check_release_comment(
    std::string_view comment, std::string_view version, std::string_view platform)
{
    auto refuse = [&](std::string_view what, std::string_view value) -> Status {
        return fail("The update is refused: its signed trusted comment \"" + std::string(comment)
            + "\" does not name the " + std::string(what) + " " + std::string(value));
    };
    if (!names_whole_word(comment, version))
        return refuse("version", version);
    if (!names_whole_word(comment, platform))
        return refuse("platform", platform);
    return ok();
}

std::string fill_feed_placeholders(
    std::string_view url, std::string_view target, std::string_view arch)
{
    std::string filled(url);
    replace_all(filled, "{{target}}", target);
    replace_all(filled, "{{arch}}", arch);
    return filled;
}

std::string platform_key(std::string_view target, std::string_view arch)
{
    return std::string(target) + "-" + std::string(arch);
}

Result<Release> parse_release_document(std::string_view body, std::string_view platform)
{
    TRY_ASSIGN(const Json document, parse_json_object(body, "Shell release document"));
    Release release;
    TRY_ASSIGN(const std::string version, json_field::string(document, "version"));
    release.version = std::string(without_v(version));
    if (!parse_semver(release.version))
        return fail("invalid version `" + version + "` in the release document");
    TRY_ASSIGN(release.notes, json_field::optional_string(document, "notes"));
    TRY_ASSIGN(release.pub_date, json_field::optional_string(document, "pub_date"));
    TRY_ASSIGN(const Json* platforms, json_field::optional_object(document, "platforms"));
    if (platforms) {
        if (auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
            if (!entry->is_object())
                return fail("the platform `" + std::string(platform) + "` is not an object");
            ReleaseDownload download;
            TRY_ASSIGN(download.url, json_field::string(*entry, "url"));
            TRY_ASSIGN(download.signature, json_field::string(*entry, "signature"));
            release.download = std::move(download);
        }
    }
    release.raw = document;
    return release;
}

bool is_newer_version(std::string_view candidate, std::string_view current)
{
    auto a = parse_semver(without_v(candidate));
    auto b = parse_semver(without_v(current));
    return a && b && compare_precedence(*a, *b) == std::strong_ordering::greater;
}

} // namespace brx::shell::updater
