// Runs DOS programs on the FreeDOS kernel under qemu-system-i386, for what
// DOSBox cannot show: file attributes, write-protected and full disks, and a
// Ctrl-C pressed on the keyboard. Disks are FAT images made and read from
// outside with mtools; the console comes out on the first serial line.
#pragma once

#include "support/process.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::freedos {

// The tools, as the build found them.
struct tools {
    std::string qemu;          // qemu-system-i386
    std::string mtools_bin;    // the folder of mcopy, mattrib, mmd and mdir
    std::string mkfs_fat;      // mkfs.fat
    std::string fsck_fat;      // fsck.fat
    std::string sfdisk;        // sfdisk
    std::string xz;            // xz
    std::string boot_floppy;   // the FreeDOS boot floppy, packed with xz
};

// A FAT disk image. Paths on it are DOS paths from its root, as "NODE1\DORINFO1.DEF".
class disk {
public:
    // A 1.44 MB floppy, as DOS formats one.
    static disk floppy(tools const& with, std::filesystem::path const& image);
    // A 16 MiB hard disk with one FAT16 partition. (At other sizes this
    // kernel failed to read the last part of the disk, past what the BIOS
    // geometry covers.)
    static disk hard_disk(tools const& with, std::filesystem::path const& image);
    // A copy of the FreeDOS boot floppy whose AUTOEXEC.BAT brings the console
    // out on COM1, runs C:\CASES.BAT and ends qemu.
    static disk boot_floppy(tools const& with, std::filesystem::path const& image);

    std::filesystem::path const& image() const { return image_; }
    // A copy of the disk, in `image`.
    disk copy_to(std::filesystem::path const& image) const;

    void make_folder(std::string const& path) const;
    // Puts `bytes` at `path` with the attributes `attributes` names ("RHSA",
    // any of read-only, hidden, system and archive; none when empty), its
    // time stamp `age` before now.
    void put(std::string const& path, std::string_view bytes, std::string const& attributes = "",
             std::chrono::hours age = {}) const;
    // The bytes at `path`, or none when no file is there.
    std::optional<std::string> get(std::string const& path) const;
    // The files and folders in `folder` (hidden ones too), each with its
    // attributes as the letters of "RHSA" it has, in that order.
    std::map<std::string, std::string> listing(std::string const& folder) const;
    std::uintmax_t free_bytes() const;
    // What fsck.fat says of the file system: with -n, which changes
    // nothing, or where `repair`, with -a, as CHKDSK /F repairs a disk.
    std::string check(bool repair = false) const;
    // Takes all the free space but `left` bytes with FILL.BIN in the root.
    void fill_leaving(std::uintmax_t left) const;

private:
    disk(tools const& with, std::filesystem::path image, std::uintmax_t offset);
    std::string drive() const;  // the image as mtools' -i takes it
    outcome mtools_run(std::string const& tool, std::vector<std::string> arguments,
                       std::string_view input = {}) const;
    std::string mtools(std::string const& tool, std::vector<std::string> arguments,
                       std::string_view input = {}) const;

    tools const* tools_;
    std::filesystem::path image_;
    std::uintmax_t offset_;  // where the FAT file system starts in the image
};

// A key pressed once the console has shown `after_line` and the guest has
// then written to `once_written` (so that the program is inside its run, not
// COMMAND.COM between two lines of the batch file), `after` that write, as
// qemu's monitor names it: "ctrl-c". Where `cuts_power`, the machine stops
// then instead, as at a power cut: what DOS holds in memory is lost, what it
// has written to a disk stays there.
struct key_press {
    std::string after_line;
    std::filesystem::path once_written;
    std::string key;
    std::chrono::milliseconds after = std::chrono::milliseconds(300);
    bool cuts_power = false;
};

struct machine {
    disk const* boot = nullptr;                    // drive A:
    disk const* second_floppy = nullptr;           // drive B:, when given
    bool second_floppy_write_protected = false;    // its tab set
    std::vector<disk const*> hard_disks = {};      // C:, D:
    // Where given, every write to C: and every flush of it, in order, as
    // the kernel's dm-log-writes keeps them (qemu's blklogwrites), in sectors
    // of 512 bytes: each of its first entries is a state a power cut could
    // leave on the disk.
    std::filesystem::path writes_of_c = {};
};

struct boot_outcome {
    bool ended = false;    // C:\CASES.BAT ran to its end and the exit program ended qemu
    std::string console;   // all the console showed, with LF line ends
};

// Boots `on`, presses `presses` as they come due, and waits for the end, at
// most `limit`.
boot_outcome boot(tools const& with, machine const& on, std::vector<key_press> const& presses,
                  std::filesystem::path const& work, std::chrono::seconds limit);

}  // namespace test_support::freedos
