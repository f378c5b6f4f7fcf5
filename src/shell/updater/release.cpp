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

} // namespace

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
