// The speed-line rewrite. A line ends at CR LF, LF or CR, and each keeps its
// own line end: DOS doors read all three, and some read nothing else.
#include "speed_line.hpp"

#include <algorithm>

namespace {

constexpr int lines_before_speed_line = 4;

// The most used C door kit reads a line into 80 bytes with its line end and
// the string's end (fgets): a longer speed line's rest becomes the next line
// for it, and the caller's name and time left move. A CR counts as CR LF,
// which it most often begins.
constexpr std::size_t most_speed_line_bytes_with_line_end = 79;

// DOS's end-of-file mark. Old DOS programs pad a file to a whole record with
// it, so the whole run of Ctrl-Z at the very end of the file is the mark.
constexpr char ctrl_z = '\x1a';

// A held run of Ctrl-Z goes out in blocks of this, filled when first needed
// (static, so that it costs a DOS program no bytes in its file).
char ctrl_z_block[16 * 1024];

bool is_line_end(char byte) { return byte == '\r' || byte == '\n'; }

}  // namespace

speed_line_rewriter::speed_line_rewriter(std::string_view locked_rate) : locked_rate_(locked_rate)
{
}

void speed_line_rewriter::feed(std::string_view block, output& out)
{
    std::size_t const data_end = block.find_last_not_of(ctrl_z) + 1;  // 0 when all Ctrl-Z
    if (data_end > 0) {
        // More bytes follow the Ctrl-Z held so far, so they were no mark.
        write_held_ctrl_z(out);
        rewrite(block.substr(0, data_end), out);
    }
    // Once the data so far ends with a line end, nothing can ever go before
    // a run of Ctrl-Z, mark or not: it is copied as it comes.
    std::string_view const run(block.data() + data_end, block.size() - data_end);
    if (part_ == part::kept && ends_with_line_end_ && ctrl_z_held_ == 0)
        out.write(run);
    else
        ctrl_z_held_ += run.size();
}

bool speed_line_rewriter::finish(output& out)
{
    if (part_ == part::lines_before)
        return false;
    if (part_ == part::old_rate)
        write_rate(out);
    if (part_ != part::kept)
        judge_speed_line(first_line_end_.size() == 1 && first_line_end_[0] == '\n' ? 1 : 2);
    // A last line without a line end gets one, as every line the door reads must.
    if (!ends_with_line_end_)
        out.write(first_line_end_);
    write_held_ctrl_z(out);
    return true;
}

void speed_line_rewriter::write_held_ctrl_z(output& out)
{
    if (ctrl_z_held_ == 0)
        return;
    if (ctrl_z_block[0] != ctrl_z)
        std::fill(std::begin(ctrl_z_block), std::end(ctrl_z_block), ctrl_z);
    // Through the rewrite, as any data: they may be lines before the speed
    // line, or its rate.
    for (; ctrl_z_held_ > 0; ctrl_z_held_ -= std::min(ctrl_z_held_, sizeof ctrl_z_block))
        rewrite({ctrl_z_block, std::min(ctrl_z_held_, sizeof ctrl_z_block)}, out);
}

void speed_line_rewriter::judge_speed_line(std::size_t line_end_size)
{
    std::size_t const most = most_speed_line_bytes_with_line_end - line_end_size;
    std::size_t const old_size = old_rate_size_ + rest_size_;
    std::size_t const new_size = locked_rate_.size() + sizeof " BAUD" - 1 + rest_size_;
    too_long_ = new_size > most && old_size <= most;
    part_ = part::kept;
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
            out.write(bytes.substr(0, at));
            part_ = part::old_rate;
        }
        if (part_ == part::old_rate) {
            // The old rate: everything before the speed line's first comma
            // (or its end), dropped whole. From there on every byte is kept.
            if (byte != ',' && !is_line_end(byte)) {
                ++old_rate_size_;
                copied_from = at + 1;
                continue;
            }
            write_rate(out);
            part_ = part::rest_of_speed_line;
            copied_from = at;
        }
        if (is_line_end(byte))
            judge_speed_line(byte == '\n' ? 1 : 2);
        else
            ++rest_size_;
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

namespace {

// Where the speed line's text after the old rate begins in `text`, whose
// first four lines end before `from`.
std::size_t after_the_old_rate(std::string_view text, std::size_t from)
{
    while (from < text.size() && text[from] != ',' && text[from] != '\r' && text[from] != '\n')
        ++from;
    return from;
}

}  // namespace

bool is_rewrite_of(std::string_view file, std::string_view original)
{
    // The first four lines, the same in both. A file of fewer lines has
    // no speed line, and no rewrite.
    std::size_t at = 0;
    for (int ended = 0; ended < 4; ++at) {
        if (at == file.size() || at == original.size())
            return false;
        char const c = file[at];
        if (c != original[at])
            return false;
        ended += c == '\n' || (c == '\r' && (at + 1 == file.size() || file[at + 1] != '\n'));
    }
    std::size_t const in_file = after_the_old_rate(file, at);
    std::size_t const in_original = after_the_old_rate(original, at);
    return std::string_view(file.data() + in_file, file.size() - in_file)
           == std::string_view(original.data() + in_original, original.size() - in_original);
}
