/*
 * Reads every entry of an in-memory zip, reporting libarchive errors as test failures.
 */
#include "support/zip_entries.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace brx::test {

std::vector<ZipEntry> read_zip_entries(const std::string& bytes)
{
    std::vector<ZipEntry> entries;
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    // A failed open is reported but not returned on: the header loop then simply reads nothing.
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        ZipEntry e { archive_entry_pathname(entry), archive_entry_mode(entry), {} };
        char buffer[65536];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0)
            e.content.append(buffer, static_cast<std::size_t>(n));
        // Zero means the entry's data ended; a negative count is a read error, and the partial
        // content is still kept.
        EXPECT_EQ(n, 0) << archive_error_string(a);
        entries.push_back(std::move(e));
    }
    archive_read_free(a);
    return entries;
}

} // namespace brx::test
