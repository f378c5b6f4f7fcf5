/*
 * Downloads payload artifacts to disk with resume support and checks them against their manifest
 * size and SHA-256. Each artifact is written to a "<name>.partial" file next to its destination.
 * download_once asks for the missing tail with a Range header, appends on a 206 answer or rewrites
 * from the start otherwise, and renames the partial file onto the destination once its length
 * equals the expected size. download_with_resume runs it at most twice, the second time from byte
 * zero when the range was ignored. download_package_chunks chains the download and the size and
 * hash checks for each chunk, stopping at the first failure.
 */
#include "payload/downloads.h"

#include "core/fs.h"
#include "core/os_error.h"
#include "core/sha256.h"
#include "core/text.h"
#include "payload/path_rules.h"
#include "payload/update_state.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brx::payload {

namespace {

// Only tab and printable ASCII pass, so header values with control or non-ASCII bytes are left out
// of the log text.
bool is_header_value_printable(std::string_view value)
{
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E)))
            return false;
    }
    return true;
}

// Builds the context appended to body failures: status with reason, HTTP version, the resume
// offset, and any of four headers whose value is printable, each under its underscore label.
std::string download_context(const HttpResponseHead& head, std::uint64_t resume_from)
{
    std::string out = "status=" + std::to_string(head.status);
    if (!head.reason().empty())
        out += " " + std::string(head.reason());
    out += " http_version=" + std::string(http_version_text(head.version));
    out += " resume_from=" + std::to_string(resume_from);
    const std::pair<const char*, const char*> labels[] = {
        {"content-encoding", "content_encoding"},
        {"content-length", "content_length"},
        {"transfer-encoding", "transfer_encoding"},
        {"content-range", "content_range"},
    };
    for (const auto& [header, label] : labels) {
        if (auto value = head.headers.get(header); value && is_header_value_printable(*value))
            out += " " + std::string(label) + "=" + *value;
    }
    return out;
}

// Owns the partial file's descriptor for one transfer.
struct PartialFile {
    int fd = -1;
    ~PartialFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // fd is cleared before closing, so the destructor never closes the same descriptor again, even
    // when close fails.
    Status close_checked()
    {
        const int f = fd;
        fd = -1;
        if (f >= 0 && ::close(f) != 0)
            return fail(last_os_error_text());
        return ok();
    }
};

std::optional<std::uint64_t> file_length(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Status download_once(const HttpClient& client, const DownloadArtifact& job, const std::filesystem::path& destination,
    bool& retry_without_range)
{
    retry_without_range = false;
    const auto partial = partial_path_for(destination);
    TRY(create_dir_all(partial.parent_path()));

    // A missing partial file counts as 0 bytes. A partial longer than the expected size cannot be
    // a prefix of the artifact, so it is deleted and the download starts from zero.
    std::uint64_t resume_from = file_length(partial).value_or(0);
    if (resume_from > job.size_bytes) {
        ::unlink(partial.c_str());
        resume_from = 0;
    }
    // A partial file that already holds every byte needs no request at all: asking for
    // "bytes=<size>-" would only get a 416 and leave the download stuck for ever.
    if (resume_from == job.size_bytes && resume_from > 0) {
        if (::rename(partial.c_str(), destination.c_str()) != 0)
            return fail("Failed to finalize payload file " + job.path + ": " + last_os_error_text());
        return ok();
    }

    HttpRequest request;
    request.url = job.url;
    if (resume_from > 0)
        request.headers.add("Range", "bytes=" + std::to_string(resume_from) + "-");

    PartialFile file;
    HttpResponseHead head;
    bool head_ok = false;
    bool appended = false;
    std::uint64_t written = 0;
    std::optional<std::string> body_error;
    std::optional<std::string> open_error;
    bool too_long = false;

    auto on_head = [&](const HttpResponseHead& h) -> Status {
        head = h;
        if (h.status >= 400) {
            auto status = error_for_status(h);
            return fail("Failed to download " + job.path + ": " + status.error());
        }
        head_ok = true;
        // Appends only when a range was asked for and the answer is 206; any other success status
        // truncates, because that body starts at byte 0. written starts at resume_from so the
        // length cap also covers the bytes already on disk.
        if (resume_from > 0 && h.status == 206) {
            file.fd = ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (file.fd < 0) {
                open_error = "Failed to resume " + job.path + ": " + last_os_error_text();
                return fail(*open_error);
            }
            appended = true;
            written = resume_from;
        } else {
            file.fd = ::open(partial.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
            if (file.fd < 0) {
                open_error = "Failed to create " + job.path + ": " + last_os_error_text();
                return fail(*open_error);
            }
        }
        return ok();
    };
    auto on_body = [&](std::string_view chunk) -> Status {
        // Never keep more than the manifest promised: an endless or oversized body is cut off.
        if (chunk.size() > job.size_bytes - written) {
            too_long = true;
            body_error = "response body is longer than the expected " + std::to_string(job.size_bytes) + " bytes";
            return fail(*body_error);
        }
        if (auto w = write_all_fd(file.fd, chunk); !w) {
            body_error = w.error();
            return fail(*body_error);
        }
        written += chunk.size();
        return ok();
    };

    auto result = client.stream(request, on_head, on_body);
    // Failures before any file was opened keep their own text, adding the "Failed to download"
    // prefix only when it is missing. Failures during the body report the body callback's cause
    // when it set one, plus the response context.
    if (!result) {
        if (!head_ok || open_error) {
            // Nothing was written: a request that failed before the body, or a file we could not open.
            if (open_error)
                return fail(*open_error);
            if (result.error().rfind("Failed to download ", 0) == 0)
                return fail(result.error());
            return fail("Failed to download " + job.path + ": " + result.error());
        }
        const std::string cause = body_error.value_or(result.error());
        const std::string message
            = "Failed to read download body for " + job.path + ": " + cause + "; " + download_context(head, resume_from);
        std::fprintf(stderr, "[runtime-update] %s\n", message.c_str());
        (void)file.close_checked();
        // An oversized body leaves a partial that cannot be resumed, so it is deleted; other body
        // failures keep the partial for the next resume.
        if (too_long)
            ::unlink(partial.c_str());
        return fail(message);
    }
    (void)appended;
    if (file.fd < 0) {
        // An empty body never reached the head callback's open (no head callback happens without
        // a response); make sure the partial file exists as an empty file.
        file.fd = ::open(partial.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
        if (file.fd < 0)
            return fail("Failed to create " + job.path + ": " + last_os_error_text());
    }
    if (auto closed = file.close_checked(); !closed)
        return fail("Failed to read download body for " + job.path + ": " + closed.error() + "; "
            + download_context(head, resume_from));

    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0)
        return fail("Failed to stat partial payload file " + job.path + ": " + last_os_error_text());
    // The length comes from the file itself, not from the bytes counted, so an appended resume is
    // judged by its full size.
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length == job.size_bytes) {
        if (::rename(partial.c_str(), destination.c_str()) != 0)
            return fail("Failed to finalize payload file " + job.path + ": " + last_os_error_text());
        return ok();
    }
    // A wrong length after a ranged request not answered with 206 means the server ignored the
    // range: the partial is dropped and the caller is told to retry without a range. After an
    // unranged request a wrong length is a plain error.
    if (resume_from > 0 && head.status != 206) {
        ::unlink(partial.c_str());
        retry_without_range = true;
        return ok();
    }
    return fail("Payload file " + job.path + " size mismatch: expected " + std::to_string(job.size_bytes)
        + " bytes, got " + std::to_string(length));
}

} // namespace

Result<HttpClient> build_runtime_update_client_with_timeout(std::uint64_t seconds)
{
    HttpClientOptions options;
    // One number of seconds bounds both connecting and a stalled transfer; 30, for example, gives
    // a 30000 ms connect timeout and a 30 s stall timeout.
    options.connect_timeout = std::chrono::milliseconds(seconds * 1000);
    options.stall_timeout = std::chrono::seconds(seconds);
    options.http1_only = true;
    options.follow_redirects = true;
    auto client = HttpClient::create(std::move(options));
    if (!client)
        return fail("Failed to build runtime update client: " + client.error());
    return client;
}

Result<std::string> sha256_file(const std::filesystem::path& path)
{
    // The open only checks up front that the file can be opened, so that failure names the path;
    // the digest itself comes from sha256_file_hex.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("Failed to open " + path_text(path) + ": " + last_os_error_text());
    ::close(fd);
    return sha256_file_hex(path);
}

DownloadArtifact download_artifact_from_file(const PayloadManifestFile& file)
{
    return {file.path, file.sha256, file.url, file.size_bytes};
}

DownloadArtifact download_artifact_from_chunk(const PayloadPackageChunk& chunk)
{
    return {chunk.path, chunk.sha256, chunk.url, chunk.size_bytes};
}

std::filesystem::path partial_path_for(const std::filesystem::path& destination)
{
    // Example: /w/a/chunk.bin becomes /w/a/chunk.bin.partial; the file name is converted lossily
    // to UTF-8 before the suffix is added.
    return destination.parent_path() / (utf8_lossy(destination.filename().native()) + ".partial");
}

Status download_with_resume(const HttpClient& client, const DownloadArtifact& job,
    const std::filesystem::path& destination)
{
    bool retry = false;
    TRY(download_once(client, job, destination, retry));
    if (!retry)
        return ok();
    // The server ignored the range and sent a body of the wrong length: start over once from the
    // first byte (the partial file is gone, so this run cannot ask for a range again).
    TRY(download_once(client, job, destination, retry));
    if (retry)
        return fail("Payload file " + job.path + " size mismatch: expected " + std::to_string(job.size_bytes));
    return ok();
}

Status ensure_downloaded_artifact_matches(const std::filesystem::path& path, const DownloadArtifact& job)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fail("Failed to stat downloaded artifact " + job.path + ": " + last_os_error_text());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Size is checked first, so a wrong-length file is rejected without hashing it; the manifest
    // digest is lower-cased before the comparison.
    if (length != job.size_bytes)
        return fail("Downloaded artifact " + job.path + " size mismatch: expected " + std::to_string(job.size_bytes)
            + ", got " + std::to_string(length));
    TRY_ASSIGN(const std::string digest, sha256_file(path));
    if (digest != to_lower_ascii(job.sha256))
        return fail("Downloaded artifact " + job.path + " hash mismatch: expected " + job.sha256 + ", got " + digest);
    return ok();
}

Result<std::vector<std::filesystem::path>> download_package_chunks(const std::filesystem::path& work_dir,
    const std::vector<PayloadPackageChunk>& chunks, const HttpClient& client,
    std::vector<std::string>& downloaded_files, const EventEmitter* emitter)
{
    std::vector<std::filesystem::path> out;
    // Each chunk path is normalized before it is joined to work_dir. A chunk is added to
    // downloaded_files only after both its size and hash checks pass; the first failure ends the
    // loop, and the entries already added stay in downloaded_files.
    for (const auto& chunk : chunks) {
        TRY_ASSIGN(const auto relative, normalized_relative_path(chunk.path));
        const auto destination = work_dir / relative;
        if (auto made = create_dir_all(destination.parent_path()); !made)
            return fail("Failed to create package chunk directory " + path_text(destination.parent_path()) + ": "
                + made.error());
        const auto job = download_artifact_from_chunk(chunk);
        emit_step(emitter, "runtime-update-stage", "active", "Updating runtime payload", "Downloading " + chunk.path);
        TRY(download_with_resume(client, job, destination));
        TRY(ensure_downloaded_artifact_matches(destination, job));
        downloaded_files.push_back(chunk.path);
        out.push_back(destination);
    }
    return out;
}

} // namespace brx::payload
