// The active payload pointer and the clean-up of the payloads directory.
//
// Several payload directories may lie under "runtime/payloads"; the text file
// "runtime/active-payload-version" names the active one. The pointer is replaced by writing a
// temporary sibling of its own and renaming it over the old one, so a reader sees the old name or
// the new one, never a torn one; every pointer write in the process takes one lock. Pruning
// removes staging leftovers and all but the newest `keep` inactive payload directories. It never
// removes a directory that this process still uses: the one the running services were started
// from, or a staging directory that is being filled. Their owners hold a `PayloadDirPin` for as
// long as they need the directory.
#pragma once

#include "config/app_config.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace brx::payload {

inline constexpr std::string_view kStagingPrefix = ".staging-";

std::filesystem::path active_payload_pointer_path(const std::filesystem::path& home);

// Where the pointer write stopped, so each caller can word its own error text.
enum class PointerWriteStage { CreateParent, WriteTemporary, Rename };
struct PointerWriteError {
    PointerWriteStage stage;
    std::string error;
};
// Writes "<name>\n" to a temporary sibling unique to this write, flushes it and renames it over
// the pointer, holding the pointer lock. A name that is not a single plain component is refused
// before anything is written.
tl::expected<void, PointerWriteError> write_active_payload_pointer(
    const std::filesystem::path& home, std::string_view name);

Status set_active_payload_version(const std::filesystem::path& home, std::string_view version);

// Staging folders of the bundled unpack carry their owner: beside "<staging>" lies
// "<staging>.owner", the identity of the shell filling it (process number, kernel start time, boot
// id), written before the folder is made. A shell killed during an unpack leaves both behind;
// without this the next start would need room for a whole payload on top of the leftover.
//
// Makes `staging` (and its parents) after recording this process as its owner.
Status create_owned_staging_dir(const std::filesystem::path& staging);
// Removes `staging` and its owner record.
void remove_owned_staging_dir(const std::filesystem::path& staging);
// Drops the owner record of a staging folder that was renamed into place.
void forget_staging_owner(const std::filesystem::path& staging);
// Removes every staging folder in `payloads_dir` (and owner record) that no running shell owns:
// its recorded owner is not alive as that very process (a number reused by another program does
// not count). A folder without a record counts as owned while a process with the number at the end
// of its name runs, since nothing tells that process apart; one this process pins is kept.
void remove_abandoned_staging_dirs(const std::filesystem::path& payloads_dir);
Status prune_old_payloads(const AppConfig& config, std::uint64_t keep);

// Keeps a directory (by identity, so a rename from staging into place keeps it pinned) out of
// every prune in this process while the pin lives. Pinning a path that does not exist pins
// nothing.
class PayloadDirPin {
public:
    PayloadDirPin() = default;
    explicit PayloadDirPin(const std::filesystem::path& dir);
    ~PayloadDirPin();
    PayloadDirPin(PayloadDirPin&& other) noexcept;
    PayloadDirPin& operator=(PayloadDirPin&& other) noexcept;
    PayloadDirPin(const PayloadDirPin&) = delete;
    PayloadDirPin& operator=(const PayloadDirPin&) = delete;

    bool holds() const { return m_id.has_value(); }
    void release();

private:
    std::optional<std::pair<dev_t, ino_t>> m_id;
};

bool payload_dir_is_pinned(const std::filesystem::path& dir);

} // namespace brx::payload
