#include "shell/updater/release.h"

#include "core/semver.h"
#include "core/text.h"

#include <algorithm>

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

    bool is_space(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    bool is_ascii_letter(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    constexpr std::string_view kArchiveExtension = ".tar.gz";

    // Whether a word may end at `at`: the comment ends, or white space follows.
    bool word_ends(std::string_view text, std::size_t at)
    {
        return at == text.size() || is_space(text[at]);
    }

    // The platform ends a word at `at` when the word ends there or after the archive's extension
    // (minisign's default comment names the signed file).
    bool platform_ends(std::string_view text, std::size_t at)
    {
        if (word_ends(text, at))
            return true;
        return text.substr(at).starts_with(kArchiveExtension)
            && word_ends(text, at + kArchiveExtension.size());
    }

    // Whether a version may begin at `at`. Before it may stand the comment's start, white space,
    // a ":" (minisign's "file:") or a "-" after a name without digits ("brivantix-"), optionally
    // with a "v" in between. A "-" after digits or a "+" would make the text a pre-release or
    // build part of another version ("0.2.23-0.2.24", "1.0.0+0.2.24"), and a digit or "." a
    // longer version ("10.2.24", "1.0.2.24").
    bool version_may_begin(std::string_view text, std::size_t at, bool v_allowed = true)
    {
        if (at == 0)
            return true;
        const char before = text[at - 1];
        if (is_space(before) || before == ':')
            return true;
        if (v_allowed && (before == 'v' || before == 'V'))
            return version_may_begin(text, at - 1, false);
        if (before != '-')
            return false;
        std::size_t name = at - 1;
        while (name > 0 && !is_space(text[name - 1]) && text[name - 1] != ':') {
            --name;
            if (!is_ascii_letter(text[name]) && text[name] != '-' && text[name] != '_')
                return false;
        }
        return name < at - 1;
    }

    enum class Named { Nothing, Version, VersionAndPlatform };

    // The whole version stands at `at`: not followed by a pre-release or build part, letters or
    // digits, but by the word's end or by "-<platform>" (which names the platform as well).
    Named version_at(
        std::string_view text, std::size_t at, std::string_view version, std::string_view platform)
    {
        if (!version_may_begin(text, at))
            return Named::Nothing;
        const std::size_t end = at + version.size();
        if (word_ends(text, end))
            return Named::Version;
        if (text[end] == '-' && text.substr(end + 1).starts_with(platform)
            && platform_ends(text, end + 1 + platform.size()))
            return Named::VersionAndPlatform;
        return Named::Nothing;
    }

    Named names_version(std::string_view text, std::string_view version, std::string_view platform)
    {
        Named best = Named::Nothing;
        if (version.empty())
            return best;
        for (std::size_t at = text.find(version); at != std::string_view::npos;
             at = text.find(version, at + 1))
            best = std::max(best, version_at(text, at, version, platform));
        return best;
    }

    // The platform as a word of its own: after the comment's start, white space or ":", and
    // ending the word (or followed by the archive's extension).
    bool names_platform(std::string_view text, std::string_view platform)
    {
        if (platform.empty())
            return false;
        for (std::size_t at = text.find(platform); at != std::string_view::npos;
             at = text.find(platform, at + 1)) {
            const bool begins = at == 0 || is_space(text[at - 1]) || text[at - 1] == ':';
            if (begins && platform_ends(text, at + platform.size()))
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
    const std::string_view bare = without_v(version);
    const Named named = names_version(comment, bare, platform);
    if (named == Named::Nothing)
        return refuse("version", bare);
    if (named != Named::VersionAndPlatform && !names_platform(comment, platform))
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
