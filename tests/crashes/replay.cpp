// Reads the log that the kernel's dm-log-writes target keeps of every write
// to a disk, and writes it again onto another, one entry at a time: each
// prefix of the log is a state a power cut could have left on the disk. The
// crash lane's guest (tests/crashes/cases.sh) runs it.
//
//   crash-replay list LOG              one line an entry: its number, then
//                                      "write" (or "write flush") and its
//                                      first block and count, "flush",
//                                      "discard" or "mark NAME"
//   crash-replay apply LOG DISK FROM TO
//                                      writes entries FROM to TO - 1 onto DISK
//
// The log's format is the kernel's (drivers/md/dm-log-writes.c): a super
// block, then each entry as one block of its header (and a mark's name),
// followed by the blocks it wrote; all numbers little-endian, in blocks of
// the super block's size.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t log_magic = 0x6a736677736872;
constexpr std::uint64_t flush_flag = 1 << 0;
constexpr std::uint64_t fua_flag = 1 << 1;
constexpr std::uint64_t discard_flag = 1 << 2;
constexpr std::uint64_t mark_flag = 1 << 3;

struct super_block {
    std::uint64_t magic;
    std::uint64_t version;
    std::uint64_t entries;
    std::uint32_t block_size;
} __attribute__((packed));

struct entry_header {
    std::uint64_t sector;  // where it wrote, in blocks
    std::uint64_t blocks;
    std::uint64_t flags;
    std::uint64_t data_size;  // a mark's name
};

[[noreturn]] void fail(char const* what, char const* name)
{
    std::fprintf(stderr, "crash-replay: %s %s: %s\n", what, name, std::strerror(errno));
    std::exit(2);
}

void read_exactly(int fd, void* into, std::size_t size, std::uint64_t at, char const* name)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t const count = pread(fd, static_cast<char*>(into) + done, size - done, static_cast<off_t>(at + done));
        if (count <= 0) {
            if (count == 0)
                errno = EIO;
            fail("cannot read", name);
        }
        done += static_cast<std::size_t>(count);
    }
}

void write_exactly(int fd, void const* bytes, std::size_t size, std::uint64_t at, char const* name)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t const count =
            pwrite(fd, static_cast<char const*>(bytes) + done, size - done, static_cast<off_t>(at + done));
        if (count <= 0)
            fail("cannot write", name);
        done += static_cast<std::size_t>(count);
    }
}

struct entry {
    entry_header header;
    std::uint64_t data_at;  // where its blocks are in the log
    std::string mark;
};

// Every entry of the log, in order.
std::vector<entry> entries_of(int log, char const* name, std::uint32_t& block_size)
{
    super_block super{};
    read_exactly(log, &super, sizeof super, 0, name);
    if (le64toh(super.magic) != log_magic || le64toh(super.version) != 1) {
        errno = EINVAL;
        fail("not a dm-log-writes log:", name);
    }
    block_size = le32toh(super.block_size);
    std::vector<entry> all;
    std::vector<char> block(block_size);
    std::uint64_t at = block_size;
    for (std::uint64_t i = 0; i < le64toh(super.entries); ++i) {
        read_exactly(log, block.data(), block_size, at, name);
        entry_header header{};
        std::memcpy(&header, block.data(), sizeof header);
        header = {le64toh(header.sector), le64toh(header.blocks), le64toh(header.flags), le64toh(header.data_size)};
        entry e{header, at + block_size, {}};
        if ((header.flags & mark_flag) != 0)
            e.mark.assign(block.data() + sizeof header,
                          std::min<std::uint64_t>(header.data_size, block_size - sizeof header));
        at += block_size;
        if ((header.flags & (discard_flag | mark_flag)) == 0)
            at += header.blocks * block_size;
        all.push_back(std::move(e));
    }
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string const command = argc > 1 ? argv[1] : "";
    if (!((command == "list" && argc == 3) || (command == "apply" && argc == 6))) {
        std::fprintf(stderr, "usage: crash-replay list LOG | crash-replay apply LOG DISK FROM TO\n");
        return 2;
    }
    int const log = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (log < 0)
        fail("cannot open", argv[2]);
    std::uint32_t block_size = 0;
    std::vector<entry> const all = entries_of(log, argv[2], block_size);

    if (command == "list") {
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::uint64_t const flags = all[i].header.flags;
            if ((flags & mark_flag) != 0)
                std::printf("%zu mark %s\n", i, all[i].mark.c_str());
            else if ((flags & discard_flag) != 0)
                std::printf("%zu discard\n", i);
            else if (all[i].header.blocks != 0)
                std::printf("%zu write%s %llu+%llu\n", i, (flags & (flush_flag | fua_flag)) != 0 ? " flush" : "",
                            static_cast<unsigned long long>(all[i].header.sector),
                            static_cast<unsigned long long>(all[i].header.blocks));
            else
                std::printf("%zu flush\n", i);
        }
        return 0;
    }

    int const disk = open(argv[3], O_WRONLY | O_CLOEXEC);
    if (disk < 0)
        fail("cannot open", argv[3]);
    std::size_t const from = std::strtoul(argv[4], nullptr, 10);
    std::size_t const to = std::min<std::size_t>(std::strtoul(argv[5], nullptr, 10), all.size());
    std::vector<char> bytes;
    for (std::size_t i = from; i < to; ++i) {
        entry_header const& header = all[i].header;
        if ((header.flags & mark_flag) != 0 || header.blocks == 0)
            continue;
        bytes.assign(header.blocks * block_size, 0);
        // A discarded range reads back as zeros, as on a disk that says so.
        if ((header.flags & discard_flag) == 0)
            read_exactly(log, bytes.data(), bytes.size(), all[i].data_at, argv[2]);
        write_exactly(disk, bytes.data(), bytes.size(), header.sector * block_size, argv[3]);
    }
    if (fsync(disk) != 0)
        fail("cannot flush", argv[3]);
    return 0;
}
