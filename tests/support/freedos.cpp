// The FreeDOS kernel under qemu-system-i386: disk images through mtools, a
// boot with its console on a serial line, keys pressed through qemu's monitor.
#include "support/freedos.hpp"

#include "support/files.hpp"
#include "support/process.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test_support::freedos {

namespace fs = std::filesystem;

namespace {

// Where the file system of a hard disk starts: the first partition, at the
// first track's end as DOS puts it.
constexpr std::uintmax_t partition_start = 63 * 512;

// For steps whose failure leaves nothing to test: a status other than 0 throws, with the command
// and its console text in the message. Otherwise the result is the standard output, which
// `boot_floppy` uses as the bytes of an image.
std::string must_run(launch const& what)
{
    outcome const result = run(what);
    if (result.status != 0) {
        std::string command;
        for (auto const& word : what.command)
            command += " " + word;
        throw std::runtime_error("failed (" + std::to_string(result.status) + "):" + command + ": " + result.console);
    }
    return result.output;
}

// "NODE1\DORINFO1.DEF" as mtools names it on the disk.
std::string on_disk(std::string const& path)
{
    // "::" is the name mtools gives to the image passed with -i, so the example becomes
    // "::/NODE1/DORINFO1.DEF".
    std::string name = "::/" + path;
    for (char& c : name)
        c = c == '\\' ? '/' : c;
    return name;
}

// qemu takes a comma in a file name doubled, as its options are separated by commas.
std::string for_qemu(fs::path const& path)
{
    std::string text;
    for (char c : path.string())
        text += c == ',' ? std::string(",,") : std::string(1, c);
    return text;
}

// A line to qemu's monitor, once it is ready for one; back once it has done it.
void tell_monitor(fs::path const& socket_path, std::string const& command)
{
    int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string const name = socket_path.string();
    // The path must be shorter than `sun_path`, as the copy below takes its closing NUL along.
    if (fd < 0 || name.size() >= sizeof address.sun_path)
        throw std::runtime_error("cannot reach qemu's monitor at " + name);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach qemu's monitor at " + name);
    }
    // The prompt may come split over several reads, so the search runs over what has gathered so
    // far. End of file or an error ends the wait too, so a qemu that has gone does not block the
    // caller.
    auto const await_prompt = [fd] {
        std::string seen;
        char buffer[256];
        while (seen.find("(qemu) ") == std::string::npos) {
            ssize_t const count = read(fd, buffer, sizeof buffer);
            if (count <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(count));
        }
    };
    // Takes in the greeting's prompt first; otherwise the wait after the command could end on that
    // one, before the command was carried out.
    await_prompt();
    std::string const line = command + "\n";
    bool const sent = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (sent)
        await_prompt();
    close(fd);
    if (!sent)
        throw std::runtime_error("cannot tell qemu's monitor " + command);
}

// The serial log does not exist until qemu has opened it, and the polling in `boot` starts before
// that; an empty text simply means that no line has come yet.
std::string read_if_there(fs::path const& path)
{
    std::error_code none;
    return fs::exists(path, none) ? read_file(path) : std::string();
}

}  // namespace

// Keeps a pointer to the tools, not a copy, so they must outlive the disk.
disk::disk(tools const& with, fs::path image, std::uintmax_t offset)
    : tools_(&with), image_(std::move(image)), offset_(offset)
{
}

disk disk::floppy(tools const& with, fs::path const& image)
{
    // mkfs.fat with -C creates the image itself and refuses a file that exists. Its size is given
    // in blocks of 1024 bytes: 1440 make 1,474,560 bytes.
    fs::remove(image);
    must_run({.command = {with.mkfs_fat, "-C", image.string(), "1440"}, .directory = image.parent_path()});
    return disk(with, image, 0);
}

disk disk::hard_disk(tools const& with, fs::path const& image)
{
    // Emptying the file before it grows to 16 MiB makes the image read as zeros throughout, with
    // no partition table or files left from an earlier one.
    write_file(image, "");
    fs::resize_file(image, 16 * 1024 * 1024);
    // FAT16 of less than 32 MiB, as this kernel reads it.
    must_run({.command = {"/bin/sh", "-c", "echo 'start=63, type=04' | exec \"$0\" -q \"$1\"", with.sfdisk,
                          image.string()},
              .directory = image.parent_path()});
    // The 63 here counts sectors and must agree with sfdisk's start=63 and with `partition_start`,
    // 63 * 512 = 32256 bytes; otherwise mtools would look for the file system in the wrong place.
    must_run({.command = {with.mkfs_fat, "-F", "16", "--offset", "63", image.string()},
              .directory = image.parent_path()});
    return disk(with, image, partition_start);
}

disk disk::copy_to(fs::path const& image) const
{
    fs::copy_file(image_, image, fs::copy_options::overwrite_existing);
    return disk(*tools_, image, offset_);
}

disk disk::boot_floppy(tools const& with, fs::path const& image)
{
    write_file(image, must_run({.command = {with.xz, "-dc", with.boot_floppy}, .directory = image.parent_path()}));
    disk made(with, image, 0);
    // qemu's isa-debug-exit device ends qemu on a byte written to port F4h:
    // mov al, 0; out 0F4h, al; int 20h.
    made.put("EXIT.COM", std::string_view("\xb0\x00\xe6\xf4\xcd\x20", 6));
    // CTTY moves the console to the serial line that `boot` logs. CALL makes COMMAND.COM come back
    // after CASES.BAT; without it the batch file would end there, EXIT.COM would not run, and qemu
    // would go on until its time limit.
    made.put("AUTOEXEC.BAT", "CTTY COM1\r\nC:\r\nCALL C:\\CASES.BAT\r\nA:\\EXIT.COM\r\n");
    return made;
}

std::string disk::drive() const
{
    // mtools takes a byte offset after "@@": a hard disk gives its image's path and "@@32256", a
    // floppy the path alone.
    return offset_ == 0 ? image_.string() : image_.string() + "@@" + std::to_string(offset_);
}

outcome disk::mtools_run(std::string const& tool, std::vector<std::string> arguments, std::string_view input) const
{
    // "@in" stands for a file holding `input`.
    fs::path const in = image_.string() + ".in";
    std::vector<std::string> command = {(fs::path(tools_->mtools_bin) / tool).string(), "-i", drive()};
    for (auto& argument : arguments) {
        // mcopy copies from a file of this machine, so the bytes first go into one beside the
        // image, which the next input for the same image overwrites.
        if (argument == "@in") {
            write_file(in, input);
            argument = in.string();
        }
        command.push_back(std::move(argument));
    }
    // No mtools.conf of this machine's, and no complaint about a geometry
    // that only the BIOS uses.
    return run({.command = command,
                .directory = image_.parent_path(),
                .environment = {{"MTOOLSRC", "/dev/null"}, {"MTOOLS_SKIP_CHECK", "1"}}});
}

// Throws where `mtools_run` just reports the status; callers to whom a failure is an answer, such
// as `get`, use the other one.
std::string disk::mtools(std::string const& tool, std::vector<std::string> arguments, std::string_view input) const
{
    outcome const result = mtools_run(tool, std::move(arguments), input);
    if (result.status != 0)
        throw std::runtime_error(tool + " failed on " + image_.string() + ": " + result.console);
    return result.output;
}

void disk::make_folder(std::string const& path) const
{
    mtools("mmd", {on_disk(path)});
}

void disk::put(std::string const& path, std::string_view bytes, std::string const& attributes,
               std::chrono::hours age) const
{
    // mcopy -m gives the file on the disk the time of the one it copies.
    fs::path const in = image_.string() + ".put";
    write_file(in, bytes);
    fs::last_write_time(in, fs::file_time_type::clock::now() - age);
    mtools("mcopy", {"-o", "-m", in.string(), on_disk(path)});
    fs::remove(in);
    std::vector<std::string> flags;
    for (char attribute : std::string("RHSA")) {
        char const letter = static_cast<char>(attribute - 'A' + 'a');
        flags.push_back((attributes.find(attribute) != std::string::npos ? "+" : "-") + std::string(1, letter));
    }
    flags.push_back(on_disk(path));
    mtools("mattrib", flags);
}

std::optional<std::string> disk::get(std::string const& path) const
{
    // A file that is not there is an expected answer here, so the status is checked without
    // throwing; any other failure of mcopy reads as `std::nullopt` as well. The "-" sends the file
    // to standard output.
    outcome const result = mtools_run("mcopy", {"-n", on_disk(path), "-"});
    if (result.status != 0)
        return std::nullopt;
    return result.output;
}

std::map<std::string, std::string> disk::listing(std::string const& folder) const
{
    std::map<std::string, std::string> found;
    std::string const listed = mtools("mattrib", {on_disk(folder.empty() ? "*" : folder + "\\*")});
    std::size_t start = 0;
    while (start < listed.size()) {
        std::size_t end = listed.find('\n', start);
        // The last line may lack its LF; it then runs to the end of the text, and `start` moves
        // past it to end the loop.
        if (end == std::string::npos)
            end = listed.size();
        std::string const line = listed.substr(start, end - start);
        start = end + 1;
        std::size_t const name_at = line.find("::/");
        if (name_at == std::string::npos)
            continue;
        std::string const name = line.substr(line.find_last_of('/') + 1);
        if (name == "." || name == "..")
            continue;
        // Looks for attribute letters only before the path; otherwise the R and A in a name such
        // as RATELOK1.COM would count as read-only and archive.
        std::string const flags = line.substr(0, name_at);
        std::string attributes;
        for (char attribute : std::string("RHSA")) {
            if (flags.find(attribute) != std::string::npos)
                attributes += attribute;
        }
        found[name] = attributes;
    }
    return found;
}

std::uintmax_t disk::free_bytes() const
{
    std::string const listed = mtools("mdir", {"::/"});
    std::size_t const line_end = listed.find(" bytes free");
    if (line_end == std::string::npos)
        throw std::runtime_error("mdir gives no free space: " + listed);
    std::string digits;
    // If no LF comes before the match, `rfind` gives `npos`, and adding 1 wraps it to 0, the start
    // of the text. Only digits are kept from the line, so a size grouped as "1 457 664" reads as
    // 1457664.
    std::size_t const line_start = listed.rfind('\n', line_end) + 1;
    for (char c : listed.substr(line_start, line_end - line_start))
        if (c >= '0' && c <= '9')
            digits += c;
    return std::stoull(digits);
}

std::string disk::check(bool repair) const
{
    // fsck.fat reads a file system, not a partitioned disk: a copy of the
    // partition, which goes back where it repairs.
    fs::path const alone = image_.string() + ".fs";
    std::string const bytes = read_file(image_);
    write_file(alone, std::string_view(bytes).substr(static_cast<std::size_t>(offset_)));
    // Bounded, in time and in what it says: a file system a cut has left
    // in a state fsck.fat cannot make sense of must fail the test, not
    // fill the machine's memory.
    outcome const result = run({.command = {"/bin/sh", "-c", "timeout 60 \"$0\" \"$1\" \"$2\" 2>&1 | head -c 65536",
                                            tools_->fsck_fat, repair ? "-a" : "-n", alone.string()},
                                .directory = image_.parent_path()});
    if (repair)
        write_file(image_, bytes.substr(0, static_cast<std::size_t>(offset_)) + read_file(alone));
    fs::remove(alone);
    return result.output + result.console;
}

void disk::fill_leaving(std::uintmax_t left) const
{
    std::uintmax_t const free = free_bytes();
    // The first test keeps the unsigned subtraction below from wrapping; the second bounds the
    // string of zeros built in memory.
    if (free < left || free > 64 * 1024 * 1024)
        throw std::runtime_error("cannot fill a disk with " + std::to_string(free) + " bytes free");
    put("FILL.BIN", std::string(free - left, '\0'), "A");
    // Files take whole clusters, so not every `left` can be met. With clusters of 512 bytes, 10240
    // free and 700 wanted, the file of 9540 bytes takes 19 clusters, 9728 bytes, and leaves 512:
    // this throws.
    if (free_bytes() != left)
        throw std::runtime_error("the filled disk has " + std::to_string(free_bytes()) + " bytes free");
}

boot_outcome boot(tools const& with, machine const& on, std::vector<key_press> const& presses, fs::path const& work,
                  std::chrono::seconds limit)
{
    fs::path const serial = work / "serial.log";
    fs::path const monitor = work / "monitor.sock";
    fs::remove(serial);
    fs::remove(monitor);
    std::vector<std::string> command = {"timeout", "--signal=KILL", std::to_string(limit.count()), with.qemu,
                                        "-display", "none", "-no-reboot", "-m", "16",
                                        "-drive", "file=" + for_qemu(on.boot->image()) + ",if=floppy,index=0,format=raw"};
    if (on.second_floppy != nullptr) {
        command.insert(command.end(), {"-drive", "file=" + for_qemu(on.second_floppy->image())
                                                     + ",if=floppy,index=1,format=raw"
                                                     + (on.second_floppy_write_protected ? ",readonly=on" : "")});
    }
    for (std::size_t i = 0; i < on.hard_disks.size(); ++i) {
        if (i == 0 && !on.writes_of_c.empty()) {
            // The log's superblock counts its entries anew at each write, so
            // that it holds them all however qemu ends.
            write_file(on.writes_of_c, "");
            command.insert(command.end(),
                           {"-blockdev", "driver=file,node-name=c-disk,filename=" + for_qemu(on.hard_disks[i]->image()),
                            "-blockdev", "driver=file,node-name=c-log,filename=" + for_qemu(on.writes_of_c),
                            "-blockdev",
                            "driver=blklogwrites,node-name=c,file=c-disk,log=c-log,log-sector-size=512,"
                            "log-super-update-interval=1",
                            "-device", "ide-hd,drive=c,bus=ide.0,unit=0"});
            continue;
        }
        command.insert(command.end(), {"-drive", "file=" + for_qemu(on.hard_disks[i]->image())
                                                     + ",if=ide,index=" + std::to_string(i) + ",format=raw"});
    }
    command.insert(command.end(), {"-boot", "a", "-serial", "file:" + for_qemu(serial), "-monitor",
                                   "unix:" + for_qemu(monitor) + ",server,nowait", "-device",
                                   "isa-debug-exit,iobase=0xf4,iosize=0x04"});

    outcome ended;
    std::atomic<bool> running = true;
    std::thread machine([&] {
        ended = run({.command = command, .directory = work});
        running = false;
    });
    // Each key waits for its line on the console, then for the guest's
    // first write to the disk after it.
    std::size_t next = 0;
    std::optional<fs::file_time_type> written_before;
    std::string not_pressed;
    while (running && next < presses.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        key_press const& press = presses[next];
        std::error_code none;
        if (!written_before) {
            if (read_if_there(serial).find(press.after_line) != std::string::npos)
                written_before = fs::last_write_time(press.once_written, none);
        } else if (fs::last_write_time(press.once_written, none) != *written_before) {
            // The write is the program's; give it time to be well inside its run.
            std::this_thread::sleep_for(press.after);
            try {
                tell_monitor(monitor, press.cuts_power ? "quit" : "sendkey " + press.key);
            } catch (std::exception const& e) {
                not_pressed += std::string("\n[") + e.what() + "]";
            }
            written_before.reset();
            ++next;
        }
    }
    machine.join();

    boot_outcome result;
    // The exit program's byte, 0, ends qemu with 0 * 2 + 1.
    result.ended = ended.status == 1;
    for (char c : read_if_there(serial)) {
        if (c != '\r')
            result.console += c;
    }
    result.console += not_pressed;
    if (!result.ended)
        result.console += "\n[qemu ended with " + std::to_string(ended.status) + ": " + ended.console + "]";
    return result;
}

}  // namespace test_support::freedos
