// The speed-line rewrite. A line ends at CR LF, LF or CR, and each keeps its
// own line end: DOS doors read all three, and some read nothing else.
#include "speed_line.hpp"

namespace {

constexpr int lines_before_speed_line = 4;
constexpr char ctrl_z = '\x1a';  // DOS's end-of-file marker, when it is the last byte

bool is_line_end(char byte) { return byte == '\r' || byte == '\n'; }

}  // namespace

speed_line_rewriter::speed_line_rewriter(std::string_view locked_rate)
    : new_rate_(std::string(locked_rate) + " BAUD")
{
}

void speed_line_rewriter::feed(std::string_view block, std::string& rewritten)
{
    if (block.empty())
        return;
    if (ctrl_z_held_) {
        ctrl_z_held_ = false;
        take(ctrl_z, rewritten);
    }
    if (block.back() == ctrl_z) {
        ctrl_z_held_ = true;
        block.remove_suffix(1);
    }

    std::size_t at = 0;
    while (at < block.size() && lines_ended_ <= lines_before_speed_line)
        take(block[at++], rewritten);

    // Past the speed line every byte is copied as it stands.
    if (at < block.size()) {
        rewritten.append(block.substr(at));
        last_byte_ = block.back();
    }
}

bool speed_line_rewriter::finish(std::string& rewritten)
{
    if (lines_ended_ < lines_before_speed_line
        || (lines_ended_ == lines_before_speed_line && !speed_line_begun_))
        return false;

    if (lines_ended_ == lines_before_speed_line && !rate_written_)
        rewritten += new_rate_;
    if (first_end_is_cr_)
        first_line_end_ = "\r";
    // A last line without a line end gets one, as every line the door reads must.
    if (!is_line_end(last_byte_))
        rewritten += first_line_end_.empty() ? std::string_view("\r\n") : first_line_end_;
    if (ctrl_z_held_)
        rewritten += ctrl_z;
    return true;
}

void speed_line_rewriter::take(char byte, std::string& rewritten)
{
    bool const completes_cr_lf = after_cr_ && byte == '\n';
    if (after_cr_ && first_end_is_cr_)
        first_line_end_ = completes_cr_lf ? "\r\n" : "\r";
    first_end_is_cr_ = false;
    after_cr_ = false;
    last_byte_ = byte;

    if (completes_cr_lf || lines_ended_ > lines_before_speed_line) {
        rewritten += byte;
        return;
    }
    if (lines_ended_ < lines_before_speed_line) {
        rewritten += byte;
        if (is_line_end(byte))
            end_line(byte);
        return;
    }

    // The speed line: its text up to the first comma is the old rate, dropped
    // whole; from the first comma on it stays exactly as it is.
    speed_line_begun_ = true;
    if (rate_written_) {
        rewritten += byte;
    } else if (byte == ',' || is_line_end(byte)) {
        rewritten += new_rate_;
        rewritten += byte;
        rate_written_ = true;
    }
    if (is_line_end(byte))
        end_line(byte);
}

void speed_line_rewriter::end_line(char byte)
{
    ++lines_ended_;
    after_cr_ = byte == '\r';
    if (first_line_end_.empty() && lines_ended_ == 1) {
        if (after_cr_)
            first_end_is_cr_ = true;
        else
            first_line_end_ = "\n";
    }
}
