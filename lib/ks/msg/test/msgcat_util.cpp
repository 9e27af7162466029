/*
 * Assembles a message catalog as a byte string in memory, patches little-endian numbers into such
 * a string and writes it to disk. build_catalog first works out where each part goes, then fills a
 * zeroed buffer through the put_ helpers. With the layout it hands back, a test can overwrite
 * chosen fields before calling write_file.
 */
#include "lib/ks/msg/test/msgcat_util.h"

#include <fstream>
#include <stdexcept>

namespace msgcat_testing {

std::string build_catalog(const std::vector<catalog_set>& sets, catalog_layout* layout, int32_t version) {
    constexpr int64_t kHeader = 32;
    constexpr int64_t kSetRecord = 48;
    constexpr int64_t kMsgRecord = 24;
    catalog_layout where;
    int32_t live_sets = 0;
    for (const auto& s : sets) live_sets += s.deleted ? 0 : 1;

    // Message records start behind the whole set table: with two sets, at 32 + 2 * 48 = 128. If
    // the first set has three messages, its text starts at 128 + 3 * 24 = 200.
    int64_t pos = kHeader + kSetRecord * static_cast<int64_t>(sets.size());
    std::string body;
    std::vector<std::string> areas;
    for (const auto& s : sets) {
        where.set_record.push_back(kHeader + kSetRecord * static_cast<int64_t>(where.set_record.size()));
        where.msg_records.push_back(pos);
        pos += kMsgRecord * static_cast<int64_t>(s.msgs.size());
        where.text_area.push_back(pos);
        std::string area;
        for (const auto& m : s.msgs) area += m.text + '\0';
        pos += static_cast<int64_t>(area.size());
        areas.push_back(area);
    }

    std::string bytes(static_cast<size_t>(pos), '\0');
    bytes.replace(0, 8, "*riviro*");
    put_le32(bytes, 8, version);
    put_le32(bytes, 20, live_sets);
    put_le64(bytes, 24, sets.empty() ? 0 : where.set_record[0]);
    for (size_t i = 0; i < sets.size(); ++i) {
        const auto& s = sets[i];
        const int64_t r = where.set_record[i];
        put_le32(bytes, r + 0, s.number);
        // The last set links to 0, which ends the chain. Deleted sets stay linked and are left out
        // of the live count alone.
        put_le64(bytes, r + 8, i + 1 < sets.size() ? where.set_record[i + 1] : 0);
        put_le64(bytes, r + 16, where.msg_records[i]);
        put_le64(bytes, r + 24, where.text_area[i]);
        put_le32(bytes, r + 32, static_cast<int32_t>(areas[i].size()));
        int32_t live = 0;
        for (const auto& m : s.msgs) live += m.deleted ? 0 : 1;
        put_le32(bytes, r + 36, live);
        put_le32(bytes, r + 40, s.deleted ? 1 : 0);
        int32_t text_off = 0;
        for (size_t k = 0; k < s.msgs.size(); ++k) {
            const int64_t m = where.msg_records[i] + kMsgRecord * static_cast<int64_t>(k);
            put_le32(bytes, m + 0, s.msgs[k].number);
            // Relative to the set's text area, not to the file: texts "ab" and "c" get 0 and 3,
            // the terminator included.
            put_le32(bytes, m + 8, text_off);
            put_le32(bytes, m + 16, s.msgs[k].deleted ? 1 : 0);
            text_off += static_cast<int32_t>(s.msgs[k].text.size() + 1);
        }
        bytes.replace(static_cast<size_t>(where.text_area[i]), areas[i].size(), areas[i]);
    }
    if (layout != nullptr) *layout = where;
    return bytes;
}

void put_le32(std::string& bytes, int64_t offset, int32_t value) {
    // Unsigned, so a negative value keeps its two's complement bits. The caller must leave four
    // bytes from offset on.
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(offset + i)] = static_cast<char>(v >> (8 * i));
}

void put_le64(std::string& bytes, int64_t offset, int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(offset + i)] = static_cast<char>(v >> (8 * i));
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers opening and
    // writing.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace msgcat_testing
