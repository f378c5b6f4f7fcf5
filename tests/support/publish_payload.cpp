// Publishes a payload archive as an update host would, for the window tests that update or repair
// the runtime payload from a loopback server.
//
//   publish_payload --archive <payload.tar.gz> --version <x.y.z> --base-url <http://127.0.0.1:port>
//                   --key <ed25519 private key, PEM> --out <folder>
//
// Writes every regular file of the archive to <out>/v/<version>/<path>, a manifest naming them by
// absolute URL below the base URL (with each file's permission bits, so launchers stay executable)
// to <out>/manifest.json, signed with the key through the openssl tool, and the public key as
// base64 DER to <out>/public_key.txt. Links, devices and names that leave the folder are refused:
// the test's payload has none, and a manifest cannot describe them anyway.
#include "core/base64.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/sha256.h"
#include "payload/archive_extract.h"
#include "payload/manifest.h"
#include "payload/path_rules.h"
#include "payload/tree_writer.h"
#include "platform/platform.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace brx;

struct Options {
    fs::path archive;
    std::string version;
    std::string base_url;
    fs::path key;
    fs::path out;
};

Result<Options> parse_options(int argc, char** argv)
{
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2)
        values[argv[i]] = argv[i + 1];
    if (argc % 2 == 0)
        return fail("every option takes one value");
    Options o;
    for (const auto& [name, target] : std::initializer_list<std::pair<const char*, std::string*>> {
             { "--version", &o.version }, { "--base-url", &o.base_url } }) {
        if (!values.contains(name))
            return fail(std::string("missing ") + name);
        *target = values[name];
    }
    for (const auto& [name, target] : std::initializer_list<std::pair<const char*, fs::path*>> {
             { "--archive", &o.archive }, { "--key", &o.key }, { "--out", &o.out } }) {
        if (!values.contains(name))
            return fail(std::string("missing ") + name);
        *target = values[name];
    }
    while (!o.base_url.empty() && o.base_url.back() == '/')
        o.base_url.pop_back();
    TRY(payload::validate_release_version(o.version, "payload_version"));
    return o;
}

// Percent-encodes everything but the unreserved characters and "/".
std::string url_path(std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string reader_error(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the archive's regular files below `root` and answers their manifest entries.
Result<std::vector<payload::PayloadManifestFile>> publish_files(const Options& o, const fs::path& root)
{
    TRY(create_dir_all(root));
    TRY_ASSIGN(auto tree, payload::PayloadTree::open(root));
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), o.archive.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail("cannot open " + path_text(o.archive) + ": " + reader_error(reader.get()));
    std::vector<payload::PayloadManifestFile> files;
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        if (next != ARCHIVE_OK)
            return fail(std::string("cannot read the archive: ") + reader_error(reader.get()));
        const std::string name = archive_entry_pathname(entry);
        const auto kind = archive_entry_filetype(entry);
        if (kind == AE_IFDIR)
            continue;
        if (kind != AE_IFREG || archive_entry_hardlink(entry))
            return fail("refused " + name + ": only regular files can be published");
        TRY_ASSIGN(const auto relative, payload::normalized_relative_path(name));
        const auto path = payload::tree_path(relative);
        if (!path)
            return fail("refused " + name + ": the name leaves the payload");
        TRY(payload::write_archive_file(tree, reader.get(), entry, *path, payload::InTheWay::Refuse));
        TRY_ASSIGN(const auto digest, sha256_file_hex(root / relative));
        const std::string text = relative.generic_string();
        files.push_back({ text, digest, static_cast<std::uint64_t>(archive_entry_size(entry)),
            o.base_url + url_path("/v/" + o.version + "/" + text),
            static_cast<std::uint32_t>(archive_entry_perm(entry) & 0777) });
    }
    return files;
}

// Runs the openssl tool with `args`; its complaint is the error.
Status openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    SpawnOptions options;
    options.search_path = true;
    TRY_ASSIGN(const auto run, run_and_capture(args, options, std::chrono::seconds(30)));
    if (!run.status.success())
        return fail("openssl " + args[1] + " failed: " + run.stderr_text);
    return ok();
}

// Reads and removes a file the openssl tool wrote.
Result<std::string> take_file(const fs::path& path)
{
    auto bytes = read_file(path);
    std::error_code ignored;
    fs::remove(path, ignored);
    return bytes;
}

// Signs `bytes` with the PEM key through the openssl tool; answers the signature as base64.
Result<std::string> sign(const fs::path& key, const fs::path& work, std::string_view bytes)
{
    const fs::path message = work / "signed-bytes.tmp";
    const fs::path signature = work / "signature.tmp";
    TRY(write_file(message, bytes));
    auto signed_ok = openssl({ "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", message.string(),
        "-out", signature.string() });
    std::error_code ignored;
    fs::remove(message, ignored);
    TRY(signed_ok);
    TRY_ASSIGN(const auto raw, take_file(signature));
    return base64_encode(raw);
}

// The public half of the key, DER-encoded, as base64.
Result<std::string> public_key_base64(const fs::path& key, const fs::path& work)
{
    const fs::path der = work / "public-key.der.tmp";
    TRY(openssl({ "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string() }));
    TRY_ASSIGN(const auto raw, take_file(der));
    return base64_encode(raw);
}

Status publish(const Options& o)
{
    payload::PayloadManifest m;
    m.payload_version = o.version;
    m.created_at = "2026-12-13T00:00:00Z";
    m.min_shell_version = "0.2.0";
    m.platform = std::string(platform::kManifestFolder);
    TRY_ASSIGN(m.files, publish_files(o, o.out / "v" / o.version));
    TRY(payload::validate_manifest(m));
    const std::string bytes = payload::manifest_signed_bytes(m);
    TRY_ASSIGN(const auto signature, sign(o.key, o.out, bytes));
    TRY_ASSIGN(const auto key, public_key_base64(o.key, o.out));
    // The signed document is the signed bytes with the signature as one more member up front.
    TRY(write_file_atomic(o.out / "manifest.json", "{\"signature\":\"" + signature + "\"," + bytes.substr(1)));
    TRY(write_file_atomic(o.out / "public_key.txt", key));
    return ok();
}

} // namespace

int main(int argc, char** argv)
{
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
            "publish_payload: %s\nusage: publish_payload --archive A --version X.Y.Z --base-url URL --key KEY.pem "
            "--out DIR\n",
            options.error().c_str());
        return 2;
    }
    if (auto published = publish(*options); !published) {
        std::fprintf(stderr, "publish_payload: %s\n", published.error().c_str());
        return 1;
    }
    return 0;
}
