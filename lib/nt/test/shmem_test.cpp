// The shared memory area: its file and header, sub-areas found by uuid, the
// boot-time rule, the debug file, bounds on what the file says, and the area
// mutex across processes.
#include "lib/nt/shmem.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/nt/ntregy.h"
#include "lib/nt/ntutil.h"
#include "lib/nt/ntx.h"
#include "lib/nt/test/shmem_util.h"
#include "lib/nt/testing/nt_testing.h"

namespace {

// The size kept in the file counts the header as well: 0x300000 + 616 = 0x300268.
constexpr uint32_t kDefaultTotal = SHMEM_DEFAULT_AREA_SIZE + SHMEM_HEADER_SIZE;

// Distinct n give distinct ids. The number shows up at both ends of the printed form, so 7 ends
// the first group in 07 and is the last byte as well.
GUID area_uuid(uint32_t n) {
    return GUID{0xC0FFEE00u + n, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02, 0x03, static_cast<uint8_t>(n)}};
}

// Reads a header field through the file rather than the mapping, so a test sees what another
// process would find. A file that cannot be opened gives 0, so an expected 0 says nothing about
// whether the file exists.
uint32_t read32(const std::string& path, off_t offset) {
    uint32_t v = 0;
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(&v), sizeof(v));
    return v;
}

int64_t read64(const std::string& path, off_t offset) {
    int64_t v = 0;
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(&v), sizeof(v));
    return v;
}

// Changes bytes in place, as another process could. Opening for both reading and writing neither
// creates nor truncates the file; truncating would pull the pages from under a process that has it
// mapped.
void write_bytes(const std::string& path, off_t offset, const void* data, size_t size) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void write32(const std::string& path, off_t offset, uint32_t v) { write_bytes(path, offset, &v, sizeof(v)); }

// The start time of the machine in seconds since the epoch, from the btime line of /proc/stat, in
// the same unit as the stamp at offset 8 of the area file. Gives 0 when there is no such line.
int64_t boot_time() {
    std::ifstream in("/proc/stat");
    std::string word;
    int64_t value = 0;
    while (in >> word)
        if (word == "btime" && (in >> value)) return value;
    return 0;
}

// The default-made second iterator marks the end of the stream. A missing file gives an empty
// string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShmemTest : public ::testing::Test {
protected:
    shmem_test_host host;

    // Opens the global area; a second argument of 0 would ask for the user's private one. The
    // process keeps a single record for it, so callers need not release what they get, and
    // repeated calls within a test are cheap.
    shmem_area_t* open_area() {
        shmem_area_t* area = nullptr;
        EXPECT_EQ(shmem_create_area(nullptr, 1, &area), 1);
        return area;
    }
};

TEST_F(ShmemTest, NewAreaHasHeaderAndOwnerOnlyFiles) {
    // The default product group may exist on this host; name one that cannot.
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, "orvel-no-such-group", nullptr), 0);
    shmem_area_t* area = open_area();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(shmem_is_area_readonly(area), 0);
    // The header as these checks find it: a mark at 0, the version at 4, a 64-bit time stamp at 8,
    // the directory's capacity at 16 and its count at 20. The directory follows at 24 with 24
    // entries of 24 bytes, ending at 600. Then come the total size, the first free offset, a
    // second mark and a zero field. 616 is the end of the header and so the first free byte.
    EXPECT_EQ(read32(host.area_file, 0), 0x68735654u);
    EXPECT_EQ(read32(host.area_file, 4), 3u);
    EXPECT_GT(read64(host.area_file, 8), boot_time());
    EXPECT_EQ(read32(host.area_file, 16), 24u);
    EXPECT_EQ(read32(host.area_file, 20), 0u);
    EXPECT_EQ(read32(host.area_file, 600), kDefaultTotal);
    EXPECT_EQ(read32(host.area_file, 604), 616u);
    EXPECT_EQ(read32(host.area_file, 608), 0x326d656du);
    EXPECT_EQ(read32(host.area_file, 612), 0u);
    // Without the product group the area is its owner's alone.
    for (const std::string& path : {host.area_file, host.area_file + ".lock"}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask 07777 takes in the set-id and sticky bits too, so those must be off as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    // Later calls give the same record.
    shmem_area_t* again = nullptr;
    EXPECT_EQ(shmem_create_area(nullptr, 1, &again), 1);
    EXPECT_EQ(again, area);
}

TEST_F(ShmemTest, ProductGroupSharesTheAreaButNeverEveryone) {
    // An ordinary user can hand a file only to a group of their own, hence the effective group.
    // Root takes group 1 instead, because group 0 is what its files would get anyway and the check
    // below would prove nothing.
    struct group* gr = getgrgid(getegid() == 0 ? 1 : getegid());
    ASSERT_NE(gr, nullptr);
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, gr->gr_name, nullptr), 0);
    ASSERT_NE(open_area(), nullptr);
    for (const std::string& path : {host.area_file, host.area_file + ".lock"}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The group gets the same access as the owner, for the lock file too, since a member needs
        // both files to use the area; others get none.
        EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
        EXPECT_EQ(st.st_gid, gr->gr_gid) << path;
    }
}

TEST_F(ShmemTest, ProductGroupNamedInTheHostDomainLeavesTheDomainTablesUsable) {
    // ".\<group>" names the group in the account domain, which the opening
    // of the area asks for while the domain tables' area is being opened.
    struct group* gr = getgrgid(getegid() == 0 ? 1 : getegid());
    ASSERT_NE(gr, nullptr);
    const std::string name = std::string(".\\") + gr->gr_name;
    ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_TORVANE_GROUP_NAME, name.c_str(), nullptr), 0);
    ASSERT_NE(open_area(), nullptr);
    struct stat st;
    ASSERT_EQ(stat(host.area_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gr->gr_gid);
    // A SID of an unknown domain makes the look-up consult the tables and so fill them. The marker
    // row in the report shows that they came out usable although the account domain was asked for
    // in the middle of opening their area.
    PSID unknown = nullptr;
    ASSERT_EQ(nt_str_to_sid("S-1-5-21-1-2-3-1001", &unknown), 0);
    EXPECT_EQ(ntx_sid_to_id(unknown), -1);  // fills the domain tables
    FreeSid(unknown);
    testing::internal::CaptureStdout();
    ntx_print_domain_tables();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("S-1-0-0 -> Invalid: 0x0000ffff"), std::string::npos);
}

TEST_F(ShmemTest, WithoutHostDataNoAreaIsOpened) {
    // A program without the base library has no host-data directory, so no
    // area: its look-ups run uncached.
    nt_set_hostdata_dir_proc(nullptr);
    shmem_area_t* area = nullptr;
    // Both kinds of area fail, and the stat below shows that the attempt left no file behind.
    EXPECT_EQ(shmem_create_area(nullptr, 1, &area), 0);
    EXPECT_EQ(shmem_create_area(nullptr, 0, &area), 0);
    struct stat st;
    EXPECT_NE(stat(host.area_file.c_str(), &st), 0);
}

// A configured size counts only above 0x300000 and below 0x40000000; otherwise the default is
// used, without an error. It is not rounded: 0x300001 gives exactly that plus the 616 bytes of
// header.
TEST_F(ShmemTest, ConfiguredAreaSizeIsBounded) {
    const struct {
        uint32_t configured;
        uint32_t total;
    } cases[] = {
        {0x300000, kDefaultTotal},
        {0x300001, 0x300001 + 616},
        {0x40000000, kDefaultTotal},
        {0x1000, kDefaultTotal},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(ntregy_set_param(NTREGY_PARAM_SHMEM_TOTAL_AREA_SIZE, &c.configured, nullptr), 0);
        // A process keeps the area it has opened, so each size needs a process that has not opened
        // one yet.
        int rc = shmem_test_in_child(
            [](void*) -> int {
                shmem_area_t* area = nullptr;
                return shmem_create_area(nullptr, 1, &area) == 1 ? 0 : 1;
            },
            nullptr);
        ASSERT_EQ(rc, 0) << std::hex << c.configured;
        EXPECT_EQ(read32(host.area_file, 600), c.total) << std::hex << c.configured;
        // The next case starts from a file stamped before the machine started.
        int64_t old = boot_time() - 10;
        // Without the old stamp the next child would accept the file as it is, with the size of
        // the case before. With it the file is set up again from the configured size.
        write_bytes(host.area_file, 8, &old, sizeof(old));
    }
}

TEST_F(ShmemTest, SubareaIsFoundAgainByUuidAndSize) {
    shmem_area_t* area = open_area();
    const GUID a = area_uuid(1), b = area_uuid(2);
    shmem_subarea_t *h1 = nullptr, *h2 = nullptr, *h3 = nullptr, *h4 = nullptr;
    // Sizes are rounded up to a multiple of 8, so 100 becomes 104. Asking for 104 then names the
    // same sub-area, while 200 is refused instead of making a second one under the same id.
    ASSERT_EQ(shmem_create_subarea(area, 100, &a, &h1), 1);
    EXPECT_EQ(shmem_get_subarea_size(h1), 104u);
    auto* base = static_cast<uint8_t*>(shmem_get_subarea_addr(h1));
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(shmem_create_subarea(area, 104, &a, &h2), 1) << "the same size after rounding";
    EXPECT_EQ(shmem_get_subarea_addr(h2), base);
    EXPECT_EQ(shmem_create_subarea(area, 200, &a, &h3), 0) << "another size";
    ASSERT_EQ(shmem_create_subarea(area, 8, &b, &h4), 1);
    // Sub-areas are laid out one after the other, so the second starts 104 bytes after the first
    // and the first free offset ends at 616 + 104 + 8 = 728.
    EXPECT_EQ(static_cast<uint8_t*>(shmem_get_subarea_addr(h4)), base + 104);
    EXPECT_EQ(read32(host.area_file, 604), 616u + 104 + 8);
    // A directory entry starts with its 16-byte id, followed by the offset at 16 and the size at
    // 20. The first entry sits at byte 24 of the file.
    EXPECT_EQ(read32(host.area_file, 24 + 16), 616u) << "first directory entry: offset";
    EXPECT_EQ(read32(host.area_file, 24 + 20), 104u) << "first directory entry: size";
    base[0] = 0x5A;
    EXPECT_EQ(shmem_commit_subarea(h1), 1);
    EXPECT_EQ(shmem_commit_area(area), 1);
    std::ifstream in(host.area_file, std::ios::binary);
    in.seekg(616);
    EXPECT_EQ(in.get(), 0x5A);
    // The refused request gave no handle, so h3 is left out.
    for (shmem_subarea_t* h : {h1, h2, h4}) EXPECT_EQ(shmem_free_subarea(h), 1);
}

TEST_F(ShmemTest, TwentyFifthSubareaFails) {
    shmem_area_t* area = open_area();
    std::vector<shmem_subarea_t*> handles;
    // Fills the directory: it has 24 entries whatever the sizes, so there is still plenty of room
    // in the area when the next request fails.
    for (uint32_t i = 0; i < 24; ++i) {
        GUID id = area_uuid(i);
        shmem_subarea_t* h = nullptr;
        ASSERT_EQ(shmem_create_subarea(area, 64, &id, &h), 1) << i;
        handles.push_back(h);
    }
    GUID extra = area_uuid(24);
    shmem_subarea_t* h = nullptr;
    EXPECT_EQ(shmem_create_subarea(area, 64, &extra, &h), 0);
    EXPECT_EQ(h, nullptr);
    GUID first = area_uuid(0);
    // An id already in the directory needs no new entry. It gives another handle to the same
    // sub-area, which has to be freed on its own.
    EXPECT_EQ(shmem_create_subarea(area, 64, &first, &h), 1) << "existing ones are still found";
    handles.push_back(h);
    // A walk starts with the cursor at 0, and the call that finds nothing more sets it to -1.
    int cursor = 0, seen = 0;
    void* address = nullptr;
    size_t size = 0;
    while (shmem_walk_subarea_info(area, &cursor, &address, &size)) {
        EXPECT_EQ(size, 64u);
        ++seen;
    }
    EXPECT_EQ(seen, 24);
    EXPECT_EQ(cursor, -1);
    for (shmem_subarea_t* handle : handles) shmem_free_subarea(handle);
}

TEST_F(ShmemTest, SubareaThatDoesNotFitIsReportedAndRefused) {
    shmem_area_t* area = open_area();
    const GUID big = area_uuid(7);
    shmem_subarea_t* h = nullptr;
    // Eight bytes more than everything after the header. The refusal must claim nothing, neither a
    // directory entry nor space, or the exact fit tried below with the same id would fail.
    EXPECT_EQ(shmem_create_subarea(area, SHMEM_DEFAULT_AREA_SIZE + 8, &big, &h), 0);
    std::string events = slurp(host.root + "/var/log/events.log");
    EXPECT_NE(
        events.find("Failed to create shmem subarea for sub-area with id C0FFEE07.12345678.9ABC.DE:F0:01:02:03:07"),
        std::string::npos)
        << events;
    EXPECT_EQ(shmem_create_subarea(area, SHMEM_DEFAULT_AREA_SIZE, &big, &h), 1) << "exactly the rest fits";
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, FileWrittenSinceBootIsKeptAndOneFromBeforeBootIsReinitialised) {
    shmem_area_t* area = open_area();
    const GUID id = area_uuid(3);
    shmem_subarea_t* h = nullptr;
    ASSERT_EQ(shmem_create_subarea(area, 16, &id, &h), 1);
    memcpy(shmem_get_subarea_addr(h), "kept", 4);
    ASSERT_EQ(shmem_commit_area(area), 1);
    // From here the handle outlives its area. It holds no fixed address: it gives null while the
    // area is closed and leads to the same bytes again once the area has been reopened.
    ASSERT_EQ(shmem_free_area(area), 1);
    EXPECT_EQ(shmem_get_subarea_addr(h), nullptr) << "the area is closed";
    EXPECT_EQ(shmem_free_subarea(h), 0) << "the handle is kept while the area is closed";

    // Reopened: what was written since the machine started is still there.
    area = open_area();
    EXPECT_EQ(memcmp(shmem_get_subarea_addr(h), "kept", 4), 0);
    EXPECT_EQ(shmem_free_subarea(h), 1);
    ASSERT_EQ(shmem_free_area(area), 1);

    // Stamped before the machine started: zeroed and set up afresh.
    int64_t before_boot = boot_time() - 1;
    // Written while the area is closed, since the stamp decides when the area is opened. One
    // second before the start of the machine is enough to make the contents stale.
    write_bytes(host.area_file, 8, &before_boot, sizeof(before_boot));
    area = open_area();
    // No sub-areas, the first free offset back at the end of the header, and the bytes that held
    // "kept" zeroed: a sub-area made later starts from zeros.
    EXPECT_EQ(read32(host.area_file, 20), 0u);
    EXPECT_EQ(read32(host.area_file, 604), 616u);
    EXPECT_EQ(read32(host.area_file, 616), 0u);
    EXPECT_GT(read64(host.area_file, 8), boot_time());
}

TEST_F(ShmemTest, DamagedFileIsReinitialisedWhenNobodyHasItOpen) {
    {
        // The inner block closes the stream, so the text is in the file before the area is opened.
        // Its 11 bytes are shorter than the header, so the opening cannot count on finding one.
        std::ofstream out(host.area_file, std::ios::binary);
        out << "not an area";
    }
    ASSERT_NE(open_area(), nullptr);
    EXPECT_EQ(read32(host.area_file, 0), 0x68735654u);
    EXPECT_EQ(read32(host.area_file, 600), kDefaultTotal);
}

TEST_F(ShmemTest, LiveAreaWithBadHeaderIsAnIntegrityFailure) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    // Forks before this process has opened the area, so the holder opens it by itself and this
    // process still has its own first opening to make. One pipe tells that the holder has the
    // area, the other lets it go.
    pid_t holder = fork();
    if (holder == 0) {
        shmem_area_t* area = nullptr;
        char c = shmem_create_area(nullptr, 1, &area) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        if (read(done[0], &c, 1) < 0) _exit(2);
        _exit(0);
    }
    char c = 0;
    // Blocks until the holder has answered. Changing the header sooner would damage a file nobody
    // has open, which is simply set up again.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    write32(host.area_file, 4, 2);  // version 2 in the area the holder maps
    testing::internal::CaptureStderr();
    shmem_area_t* area = nullptr;
    // The same damage that would reset an unused file is refused here, because resetting it would
    // wipe data the holder is using.
    EXPECT_EQ(shmem_create_area(nullptr, 1, &area), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Internal error: Data integrity check failed on \"" + host.area_file + "\".\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(shmem_create_area(nullptr, 1, &area), 0) << "a failed opening is not retried";
    // Ends the holder's wait, so that waitpid can return.
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(read32(host.area_file, 4), 2u) << "the file was left alone";
}

TEST_F(ShmemTest, DirectoryOffsetsOutsideTheAreaAreNotUsed) {
    shmem_area_t* area = open_area();
    const GUID id = area_uuid(5);
    shmem_subarea_t* h = nullptr;
    ASSERT_EQ(shmem_create_subarea(area, 32, &id, &h), 1);
    ASSERT_NE(shmem_get_subarea_addr(h), nullptr);
    // Offsets and sizes come from a file other processes can write, so each use has to check them.
    // The wrapping case is the subtle one: 0xFFFFFFF8 + 32 is 24 in 32 bits, which a plain check
    // of the sum against the total would let through. 620 leaves a remainder of 4 when divided by
    // 8.
    const struct {
        uint32_t offset;
        uint32_t size;
    } bad[] = {
        {kDefaultTotal, 32},       // starts at the end
        {kDefaultTotal - 16, 32},  // runs past the end
        {0xFFFFFFF8u, 32},         // wraps around
        {8, 32},                   // inside the header
        {620, 32},                 // not on an 8-byte boundary
    };
    for (const auto& b : bad) {
        write32(host.area_file, 24 + 16, b.offset);
        write32(host.area_file, 24 + 20, b.size);
        EXPECT_EQ(shmem_get_subarea_addr(h), nullptr) << b.offset;
        EXPECT_EQ(shmem_get_subarea_size(h), 0u) << b.offset;
        int cursor = 0;
        // Address 1 and size 1 are there to be overwritten: the walk still counts the entry but
        // has to report it as null and empty.
        void* address = reinterpret_cast<void*>(1);
        size_t size = 1;
        EXPECT_EQ(shmem_walk_subarea_info(area, &cursor, &address, &size), 1);
        EXPECT_EQ(address, nullptr);
        EXPECT_EQ(size, 0u);
        shmem_subarea_t* again = nullptr;
        // The id is known but its entry cannot be used. The request fails instead of making a
        // second entry with the same id.
        EXPECT_EQ(shmem_create_subarea(area, 32, &id, &again), 0) << b.offset;
    }
    write32(host.area_file, 24 + 16, 616);
    write32(host.area_file, 24 + 20, 32);
    // The same handle works again once the entry is right, so the directory is read afresh at each
    // call and not remembered in the handle.
    EXPECT_NE(shmem_get_subarea_addr(h), nullptr);
    // A count past the directory makes the header invalid as a whole.
    write32(host.area_file, 20, 25);
    EXPECT_EQ(shmem_get_subarea_addr(h), nullptr);
    int cursor = 0;
    // Null is accepted for address and size. With an invalid header the walk ends at once,
    // whatever entries the directory holds.
    EXPECT_EQ(shmem_walk_subarea_info(area, &cursor, nullptr, nullptr), 0);
    EXPECT_EQ(cursor, -1);
    // So does a first free offset past the end.
    write32(host.area_file, 20, 1);
    // The count has just been put back to 1, so the first free offset is the only thing wrong.
    // That is enough to invalidate the header: the handle gives no address and the commit fails.
    write32(host.area_file, 604, kDefaultTotal + 8);
    EXPECT_EQ(shmem_get_subarea_addr(h), nullptr);
    EXPECT_EQ(shmem_commit_area(area), 0);
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, DebugFileOpensReadOnly) {
    // Another process makes an area with one sub-area; we look at a copy.
    int rc = shmem_test_in_child(
        [](void*) -> int {
            shmem_area_t* area = nullptr;
            shmem_subarea_t* h = nullptr;
            GUID id = area_uuid(9);
            if (!shmem_create_area(nullptr, 1, &area) || !shmem_create_subarea(area, 24, &id, &h)) return 1;
            // The result code tells whether the setup worked, and the commit comes before the
            // copy, so the copied file holds these bytes.
            memcpy(shmem_get_subarea_addr(h), "debug", 5);
            return shmem_commit_area(area) ? 0 : 1;
        },
        nullptr);
    ASSERT_EQ(rc, 0);
    const std::string copy = host.root + "/copy";
    std::filesystem::copy_file(host.area_file, copy);
    // Has to be set before this process opens an area for the first time, as an area already open
    // would be given back instead.
    setenv("ORVEL_DEBUG_SHMEM_FILE", copy.c_str(), 1);
    testing::internal::CaptureStderr();
    shmem_area_t* area = nullptr;
    ASSERT_EQ(shmem_create_area(nullptr, 0, &area), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Debug Shmem File: " + copy + "\n\n");
    EXPECT_EQ(shmem_is_area_readonly(area), 1);
    GUID id = area_uuid(9), other = area_uuid(10);
    shmem_subarea_t* h = nullptr;
    // Read-only means that known sub-areas can be found and read, but none can be added and
    // nothing committed. Locking still reports success, so readers that lock around their look-ups
    // work unchanged.
    ASSERT_EQ(shmem_create_subarea(area, 24, &id, &h), 1);
    EXPECT_EQ(memcmp(shmem_get_subarea_addr(h), "debug", 5), 0);
    shmem_subarea_t* none = nullptr;
    EXPECT_EQ(shmem_create_subarea(area, 24, &other, &none), 0);
    EXPECT_EQ(shmem_commit_area(area), 0);
    EXPECT_EQ(shmem_commit_subarea(h), 0);
    EXPECT_EQ(shmem_lock_mutex(h), 1);
    EXPECT_EQ(shmem_unlock_mutex(h), 1);
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, StoppedHolderMakesLockerTimeOutAndKilledHolderReleasesIt) {
    int go[2], locked[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(locked), 0);
    // Forks before the area is opened here, so the holder has nothing inherited. It waits for a
    // byte on the first pipe before it opens the area and takes the mutex, and answers on the
    // second once it has it.
    pid_t holder = fork();
    if (holder == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        shmem_area_t* area = nullptr;
        c = shmem_create_area(nullptr, 1, &area) && shmem_lock_area_mutex(area) ? 'y' : 'n';
        if (write(locked[1], &c, 1) != 1) _exit(2);
        for (;;) pause();
    }
    shmem_area_t* area = open_area();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char c = 0;
    ASSERT_EQ(read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // A stopped process is alive and keeps the mutex, so the lock can end only by its time limit.
    // A dead holder would have been noticed and the mutex taken over.
    ASSERT_EQ(kill(holder, SIGSTOP), 0);

    // Set low so that the expected failure comes quickly; the second attempt below gets a larger
    // limit because it is expected to succeed.
    shmem_set_lock_timeout_for_test(300);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shmem_lock_area_mutex(area), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Internal error: shmem_win32_lock_area_mutex(Global\\TVshmemV3_mutex) timed out waiting for mutex.\n"
              "Reboot if this problem persists.\n");

    // SIGKILL also ends a stopped process. Waiting for it makes sure it is gone, and its hold on
    // the mutex with it, before the next lock is tried.
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    shmem_set_lock_timeout_for_test(5000);
    EXPECT_EQ(shmem_lock_area_mutex(area), 1) << "an abandoned mutex counts as taken";
    EXPECT_EQ(shmem_unlock_area_mutex(area), 1);
}

TEST_F(ShmemTest, MutexSerialisesThreadsAndIsRecursive) {
    shmem_area_t* area = open_area();
    const GUID id = area_uuid(11);
    shmem_subarea_t* h = nullptr;
    ASSERT_EQ(shmem_create_subarea(area, 8, &id, &h), 1);
    auto* counter = static_cast<uint64_t*>(shmem_get_subarea_addr(h));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h, counter] {
            for (int i = 0; i < 200; ++i) {
                // Taken twice on purpose: a mutex that did not know its owner would block here for
                // good or fail. It takes as many releases as locks before another thread can get
                // in.
                ASSERT_EQ(shmem_lock_mutex(h), 1);
                ASSERT_EQ(shmem_lock_mutex(h), 1);
                // Reading and writing are separate steps on a plain integer, so two threads inside
                // at once would lose counts. 4 * 200 rounds must give exactly 800.
                uint64_t v = *counter;
                *counter = v + 1;
                ASSERT_EQ(shmem_unlock_mutex(h), 1);
                ASSERT_EQ(shmem_unlock_mutex(h), 1);
            }
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(shmem_lock_mutex(h), 1);
    EXPECT_EQ(*counter, 800u);
    shmem_unlock_mutex(h);
    // The locks above were taken through the sub-area and are all released by now, so one more
    // release, through the area, must be refused.
    EXPECT_EQ(shmem_unlock_area_mutex(area), 0) << "released once too often";
    shmem_free_subarea(h);
}

TEST_F(ShmemTest, ClosedAndNullAreas) {
    // A null area counts as read-only, so a caller that asks first will not try to write.
    EXPECT_EQ(shmem_is_area_readonly(nullptr), 1);
    EXPECT_EQ(shmem_lock_area_mutex(nullptr), 0);
    EXPECT_EQ(shmem_commit_area(nullptr), 0);
    // An empty area ends the walk at the first call, and a cursor that started out of range is set
    // to -1 as well.
    int cursor = -5;
    EXPECT_EQ(shmem_walk_subarea_info(open_area(), &cursor, nullptr, nullptr), 0);
    EXPECT_EQ(cursor, -1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Without an area the heading still goes to standard output; the explanation goes to standard
    // error.
    shmem_print_stats(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "--------------------- Shared Memory Area Statistics ---------------------------\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can not attach to the shared memory\n");
}

TEST_F(ShmemTest, PrivateAreaIsNamedAfterTheUser) {
    // As root the process is the local system, whose private area is the global one.
    int rc = shmem_test_in_child(
        [](void*) -> int {
            shmem_area_t *priv = nullptr, *global = nullptr;
            if (!shmem_create_area(nullptr, 0, &priv) || !shmem_create_area(nullptr, 1, &global)) return 1;
            // Comparing the two truth values covers both kinds of user: root must get one and the
            // same record, anyone else two different ones. A 1 means an opening failed, a 2 that
            // the records were wrong.
            return (geteuid() == 0) == (priv == global) ? 0 : 2;
        },
        nullptr);
    EXPECT_EQ(rc, 0);
    if (geteuid() != 0) {
        struct stat st;
        // The file name ends in the user's SID, the S-1-22-1 form followed by the uid. The file
        // stays after the child that made it has ended.
        EXPECT_EQ(stat((host.area_file + ".S-1-22-1-" + std::to_string(geteuid())).c_str(), &st), 0);
    }
}

// A user's private area is the user's alone: one that another member of the
// product group made first in the host's cache directory (which the group
// may write), one the group may write, or a link, is not opened, and the
// user's look-ups run uncached rather than from what someone else wrote.
TEST_F(ShmemTest, APrivateAreaThatIsNotTheUsersAloneIsRefused) {
    // Static because the function set below is a plain function pointer and its lambda can capture
    // nothing. The value is assigned separately, since a static initialiser would run only once.
    static std::string cache_dir;
    cache_dir = host.root + "/var/cache";
    // The host data as a program of the base library finds it, with no
    // registry: the user below cannot read the test's.
    nt_set_hostdata_dir_proc([](char* out, const char* name1, const char* name2) -> char* {
        // Takes "/cache" off the end to get the host-data root, then appends the names asked for,
        // so "cache" leads back to the directory the test prepares.
        std::string path = cache_dir.substr(0, cache_dir.size() - strlen("/cache"));
        if (name1 != nullptr) path += std::string("/") + name1;
        if (name2 != nullptr) path += std::string("/") + name2;
        snprintf(out, NT_HOSTDATA_BUF_SIZE, "%s", path.c_str());
        return out;
    });
    const bool root = geteuid() == 0;
    // As root the process would use the machine-wide area: the user is then
    // nobody, in the group that may write the cache directory.
    const uid_t user = root ? 65534 : geteuid();
    const gid_t group = root ? 65534 : getegid();
    const std::string area = host.area_file + ".S-1-22-1-" + std::to_string(user);
    struct Form {
        const char* name;
        bool needs_root;
        uid_t owner;
        mode_t mode;
        bool link;
    };
    // Each form breaks one condition: the owner, the mode, or being a regular file. The link leads
    // to files with the right owner and mode 0600, so only the link itself can be the reason for
    // refusing it.
    const Form forms[] = {
        {"another member's", true, 65533, 0660, false},
        {"the user's, writable by the group", false, user, 0660, false},
        {"a link to the user's own", false, user, 0600, true},
    };
    // The child gives up root, so it needs a way through the test's root directory, and the group
    // gets write access to the cache directory. Without this the opening would fail for want of
    // access and the test would pass for the wrong reason.
    if (root) {
        ASSERT_EQ(chmod(host.root.c_str(), 0755), 0);
        ASSERT_EQ(chown(cache_dir.c_str(), 0, group), 0);
        ASSERT_EQ(chmod(cache_dir.c_str(), 0770), 0);
    }
    for (const Form& form : forms) {
        // Giving a file to another user takes root, so this form is left out for ordinary users.
        if (form.needs_root && !root) continue;
        SCOPED_TRACE(form.name);
        for (const std::string& path : {area, area + ".lock"}) {
            // For the link form the real file gets its own name and the expected path becomes a
            // symbolic link to it. Area and lock file are always prepared alike.
            const std::string made = form.link ? path + ".real" : path;
            { std::ofstream(made) << ""; }
            ASSERT_EQ(chown(made.c_str(), form.owner, group), 0);
            // Set explicitly, because the mode the stream creates the file with depends on the
            // umask.
            ASSERT_EQ(chmod(made.c_str(), form.mode), 0);
            if (form.link) ASSERT_EQ(symlink(made.c_str(), path.c_str()), 0);
        }
        std::pair<uid_t, gid_t> ids(user, group);
        const int rc = shmem_test_in_child(
            [](void* as) -> int {
                const auto* ids = static_cast<const std::pair<uid_t, gid_t>*>(as);
                // The uid comes last: once it is given up, the process may no longer change its
                // groups. A failure gives 3, to be told apart from an area that was opened.
                if (geteuid() == 0 &&
                    (setgroups(1, &ids->second) != 0 || setgid(ids->second) != 0 || setuid(ids->first) != 0))
                    return 3;
                shmem_area_t* a = nullptr;
                return shmem_create_area(nullptr, 0, &a) == 0 ? 0 : 1;
            },
            &ids);
        EXPECT_EQ(rc, 0) << "the private area was opened (1) or the user could not be become (3)";
        struct stat st {};
        ASSERT_EQ(stat(area.c_str(), &st), 0);
        // stat follows links, so in the link form this is the size of the real file. Zero shows
        // that the refusal came before anything was written.
        EXPECT_EQ(st.st_size, 0) << "the area was written";
        // Removes the names of every form; those that do not exist just fail. A file left in place
        // would make the next symlink fail, and a link left in place would send later writes to
        // its target.
        for (const std::string& path : {area, area + ".lock", area + ".real", area + ".lock.real"})
            unlink(path.c_str());
    }
}

TEST_F(ShmemTest, ReportListsTheSubareas) {
    shmem_area_t* area = open_area();
    const GUID id = area_uuid(12);
    shmem_subarea_t* h = nullptr;
    ASSERT_EQ(shmem_create_subarea(area, 40, &id, &h), 1);
    testing::internal::CaptureStdout();
    shmem_print_stats(area);
    std::string out = testing::internal::GetCapturedStdout();
    // The first comparison stops at the time stamp, which changes from run to run; the rest is
    // looked for separately.
    EXPECT_EQ(out.rfind("--------------------- Shared Memory Area Statistics ---------------------------\n"
                        "  Section: Global\\TVshmemV3_area\n  Mutex: Global\\TVshmemV3_mutex\n  File: " +
                            host.area_file + "\n  Version: 3                Last Update: 0x",
                        0),
              0u)
        << out;
    // Used is the header plus the one sub-area, 616 + 40 = 656 or 0x290. The sub-area starts right
    // after the header at 0x268 and its 40 bytes are 0x28.
    EXPECT_NE(out.find("  # of Sub-Areas:   1/24           Size: 0x00000290/0x00300268 (Used/Total)\n\n"
                       "Sec.       UUID                                   Offset       Size\n"
                       "  0  C0FFEE0C.12345678.9ABC.DE:F0:01:02:03:0C 0x00000268 0x00000028\n"),
              std::string::npos)
        << out;
    shmem_free_subarea(h);
}

}  // namespace
