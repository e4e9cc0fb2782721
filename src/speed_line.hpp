// The speed-line rewrite: a drop file's bytes in, the same bytes out but for
// the rate at the start of its fifth line. Knows nothing of files and uses no
// heap, so that it can be fed from anywhere, in blocks of any size, on DOS too.
#pragma once

#include <cstddef>
#include <string_view>

class speed_line_rewriter {
public:
    // Where the rewritten bytes go, in the order they come.
    class output {
    public:
        virtual void write(std::string_view bytes) = 0;

    protected:
        ~output() = default;
    };

    // The rate is not copied: it must outlive the rewriter.
    explicit speed_line_rewriter(std::string_view locked_rate);

    // Takes the next block of the drop file and writes what it becomes.
    void feed(std::string_view block, output& out);

    // Writes what the end of the drop file adds. False when the file ended
    // before its speed line began, so that there was nothing to rewrite.
    bool finish(output& out);

    // True once the speed line is known to come out longer than a door can
    // read (79 bytes with its line end, a CR counted as CR LF) where it was
    // not before: the rewrite must not be used.
    bool speed_line_too_long() const noexcept { return too_long_; }

private:
    void rewrite(std::string_view bytes, output& out);
    void write_rate(output& out);
    void write_held_ctrl_z(output& out);
    void judge_speed_line(std::size_t line_end_size);

    enum class part {
        lines_before,        // lines 1 to 4, copied
        old_rate,            // the speed line up to its first comma, dropped
        rest_of_speed_line,  // from that comma to the line end, copied and measured
        kept,                // from there to the end of the file, copied
    };

    std::string_view locked_rate_;
    part part_ = part::lines_before;
    int lines_ended_ = 0;
    std::size_t old_rate_size_ = 0;
    std::size_t rest_size_ = 0;  // of the speed line, from its first comma
    bool too_long_ = false;
    bool after_cr_ = false;             // an LF right after a CR belongs to the same line end
    std::string_view first_line_end_;   // what a last line without a line end gets
    bool ends_with_line_end_ = true;    // of what has been rewritten so far
    std::size_t ctrl_z_held_ = 0;       // a run of Ctrl-Z that may turn out to end the file
};

// Whether `file` is what a rewrite of `original` leaves, at some rate: the two
// are the same but for the old rate, the fifth line up to its first comma (or
// its line end), line ends counted as the rewrite counts them.
bool is_rewrite_of(std::string_view file, std::string_view original);
