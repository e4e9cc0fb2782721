// The speed-line rewrite. A line ends at CR LF, LF or CR, and each keeps its
// own line end: DOS doors read all three, and some read nothing else.
#include "speed_line.hpp"

#include <algorithm>

namespace {

constexpr int lines_before_speed_line = 4;

// DOS's end-of-file mark. Old DOS programs pad a file to a whole record with
// it, so the whole run of Ctrl-Z at the very end of the file is the mark.
constexpr char ctrl_z = '\x1a';
constexpr std::string_view ctrl_z_run = "\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a\x1a";

bool is_line_end(char byte) { return byte == '\r' || byte == '\n'; }

}  // namespace

speed_line_rewriter::speed_line_rewriter(std::string_view locked_rate) : locked_rate_(locked_rate)
{
}

void speed_line_rewriter::feed(std::string_view block, output& out)
{
    std::size_t const data_end = block.find_last_not_of(ctrl_z) + 1;  // 0 when all Ctrl-Z
    if (data_end == 0) {
        ctrl_z_held_ += block.size();
        return;
    }
    // More bytes follow the Ctrl-Z held so far, so they were no mark.
    for (; ctrl_z_held_ > 0; ctrl_z_held_ -= std::min(ctrl_z_held_, ctrl_z_run.size()))
        rewrite(ctrl_z_run.substr(0, ctrl_z_held_), out);
    rewrite(block.substr(0, data_end), out);
    ctrl_z_held_ = block.size() - data_end;
}

bool speed_line_rewriter::finish(output& out)
{
    if (part_ == part::lines_before)
        return false;
    if (part_ == part::old_rate)
        write_rate(out);
    // A last line without a line end gets one, as every line the door reads must.
    if (!ends_with_line_end_)
        out.write(first_line_end_);
    for (; ctrl_z_held_ > 0; ctrl_z_held_ -= std::min(ctrl_z_held_, ctrl_z_run.size()))
        out.write(ctrl_z_run.substr(0, ctrl_z_held_));
    return true;
}

void speed_line_rewriter::rewrite(std::string_view bytes, output& out)
{
    std::size_t copied_from = 0;  // the start of the bytes still to be copied
    for (std::size_t at = 0; at < bytes.size() && part_ != part::kept; ++at) {
        char const byte = bytes[at];
        bool const completes_cr_lf = after_cr_ && byte == '\n';
        after_cr_ = false;
        if (completes_cr_lf) {
            if (lines_ended_ == 1)
                first_line_end_ = "\r\n";
            continue;
        }
        if (part_ == part::lines_before) {
            if (lines_ended_ < lines_before_speed_line) {
                if (is_line_end(byte)) {
                    ++lines_ended_;
                    after_cr_ = byte == '\r';
                    if (lines_ended_ == 1)
                        first_line_end_ = byte == '\r' ? "\r" : "\n";
                }
                continue;
            }
            out.write(bytes.substr(copied_from, at - copied_from));
            part_ = part::old_rate;
        }
        // The old rate: everything before the speed line's first comma (or
        // its end), dropped whole. From there on every byte is kept.
        if (byte == ',' || is_line_end(byte)) {
            write_rate(out);
            part_ = part::kept;
            copied_from = at;
        } else {
            copied_from = at + 1;
        }
    }
    if (copied_from < bytes.size()) {
        out.write(bytes.substr(copied_from));
        ends_with_line_end_ = is_line_end(bytes.back());
    }
}

void speed_line_rewriter::write_rate(output& out)
{
    out.write(locked_rate_);
    out.write(" BAUD");
    ends_with_line_end_ = false;
}
