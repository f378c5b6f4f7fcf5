// A loopback update host for the updater's end-to-end tests: it serves payload files (or package
// chunks) and a manifest signed with the openssl tool, and records what was fetched.
#pragma once

#include "core/sha256.h"
#include "payload/manifest.h"
#include "signing.h"
#include "support/loopback_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <map>

namespace brx::test {

// Describes one payload to publish; `base()` copies `min_shell`, `platform` and `channel` into the
// manifest header, and a test can set `platform` or `channel` to `std::nullopt` to publish a
// manifest without that member.
struct PayloadSpec {
    std::string version;
    // A `std::map` iterates in key order, so both the manifest's file list and the tar entries
    // come out sorted by path.
    std::map<std::string, std::string> files; // path -> content
    std::string min_shell = "0.2.0";
    std::optional<std::string> platform = "linux-x64";
    std::optional<std::string> channel = "stable";
};

// Owns the loopback server and the signer. The `publish_*` methods first register a route for
// every file or chunk, then sign the manifest and serve it at `m_manifest_path`. Call
// `serve_manifest_at` before publishing, because `publish` reads the path at call time and leaves
// an earlier manifest route where it was.
class UpdateHost {
public:
    // Publishes `spec` per file at /v/<version>/<path> and a manifest at manifest_path().
    payload::PayloadManifest publish_files(const PayloadSpec& spec)
    {
        payload::PayloadManifest m = base(spec);
        for (const auto& [path, content] : spec.files) {
            const std::string url_path = "/v/" + spec.version + "/" + path;
            m_server.get(url_path, content);
            // Each entry carries the content's SHA-256, its byte size and its absolute loopback
            // URL. Mode 0755 goes to any path that contains "bin/" anywhere (for example
            // "venv/bin/python"); every other entry gets no mode.
            m.files.push_back({path, sha256_hex(content), content.size(), m_server.url(url_path),
                path.find("bin/") != std::string::npos ? std::optional<std::uint32_t>(0755) : std::nullopt});
        }
        // Signing happens last, so the signed manifest already lists the URLs registered above.
        publish(m);
        return m;
    }

    // Publishes `spec` as one tar.gz package cut into chunks of `chunk_size` bytes; `extra` adds raw
    // entries to the archive (for hostile archives).
    payload::PayloadManifest publish_package(const PayloadSpec& spec, std::size_t chunk_size,
        const std::function<void(archive*)>& extra = {})
    {
        payload::PayloadManifest m = base(spec);
        // The whole archive is built in memory first, so its hash and size describe exactly the
        // bytes that get cut into chunks.
        const std::string archive_bytes = make_tar_gz(spec.files, extra);
        payload::PayloadManifestPackage p;
        p.id = "core";
        p.archive_path = "core.tar.gz";
        p.archive_sha256 = sha256_hex(archive_bytes);
        p.archive_size_bytes = archive_bytes.size();
        p.compression = "tar.gz";
        // Chunk i covers bytes [off, off + chunk_size), and the last chunk may be shorter. For
        // example, 2500 archive bytes with chunk_size 1000 give chunks 0, 1 and 2, of sizes 1000,
        // 1000 and 500, at offsets 0, 1000 and 2000.
        for (std::size_t off = 0, i = 0; off < archive_bytes.size(); off += chunk_size, ++i) {
            const std::string piece = archive_bytes.substr(off, chunk_size);
            const std::string url_path = "/v/" + spec.version + "/chunks/" + std::to_string(i);
            m_server.get(url_path, piece);
            p.chunks.push_back({"chunks/" + std::to_string(i), sha256_hex(piece), piece.size(), m_server.url(url_path), i, off});
        }
        m.packages.push_back(p);
        // The files are listed too, with per-file hashes and sizes, but with an empty URL and no
        // mode, because they are not served one by one; their content arrives only through the
        // package.
        for (const auto& [path, content] : spec.files)
            m.files.push_back({path, sha256_hex(content), content.size(), "", std::nullopt});
        publish(m);
        return m;
    }

    void publish(const payload::PayloadManifest& m)
    {
        const std::string bytes = payload::manifest_signed_bytes(m);
        // Splices the signature in as the first member: `substr(1)` drops the leading "{" of the
        // signed JSON. For example, signed bytes `{"a":1}` become `{"signature":"S","a":1}`.
        const std::string document = "{\"signature\":\"" + m_signer.sign_base64(bytes) + "\"," + bytes.substr(1);
        m_server.get(m_manifest_path, document);
    }
    // Serves the text exactly as given, with no signing, so tests can publish malformed or badly
    // signed manifests.
    void publish_raw(const std::string& document) { m_server.get(m_manifest_path, document); }

    // Builds a gzip-compressed pax-restricted tar entirely in memory. Every entry from `files` is
    // a regular file with mode 0644.
    static std::string make_tar_gz(const std::map<std::string, std::string>& files, const std::function<void(archive*)>& extra)
    {
        archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
        std::string out;
        // Passes the output string as client data; the write callback appends each block to it and
        // returns the full length, telling libarchive that every byte was taken.
        archive_write_open(
            a, &out, nullptr,
            [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
                static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
                return static_cast<la_ssize_t>(length);
            },
            nullptr);
        for (const auto& [path, content] : files) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, path.c_str());
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
            archive_write_header(a, e);
            archive_write_data(a, content.data(), content.size());
            archive_entry_free(e);
        }
        // The extra entries are written after all the regular ones, so a hostile entry always
        // comes last in the archive.
        if (extra)
            extra(a);
        // Closing flushes the gzip trailer into `out`, so it must happen before `out` is returned.
        archive_write_close(a);
        archive_write_free(a);
        return out;
    }

    // Where the manifest is served: by default below the "stable" channel, as the update host
    // lays it out.
    const std::string& manifest_path() const { return m_manifest_path; }
    void serve_manifest_at(std::string path) { m_manifest_path = std::move(path); }
    std::string manifest_url() const { return m_server.url(m_manifest_path); }
    std::string public_key() const { return m_signer.public_key_base64(); }
    LoopbackServer& server() { return m_server; }
    const OpensslSigner& signer() const { return m_signer; }

    // Paths fetched below /v/, in order.
    std::vector<std::string> fetched() const
    {
        // Keeps only the requests whose path begins with "/v/"; `rfind(..., 0) == 0` is a prefix
        // test. This leaves out the manifest fetches, so the result shows just the file and chunk
        // downloads.
        std::vector<std::string> out;
        for (const auto& r : m_server.requests())
            if (r.path.rfind("/v/", 0) == 0)
                out.push_back(r.path);
        return out;
    }

private:
    // Fills only the manifest header; `files` and `packages` start empty for the callers to fill.
    static payload::PayloadManifest base(const PayloadSpec& spec)
    {
        payload::PayloadManifest m;
        m.payload_version = spec.version;
        m.created_at = "2026-12-13T00:00:00Z";
        m.min_shell_version = spec.min_shell;
        m.platform = spec.platform;
        m.channel = spec.channel;
        return m;
    }

    LoopbackServer m_server;
    OpensslSigner m_signer;
    std::string m_manifest_path = "/runtime/stable/linux-x64/payload-manifest.json";
};

} // namespace brx::test
