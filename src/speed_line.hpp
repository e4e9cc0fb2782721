// The speed-line rewrite: a drop file's bytes in, the same bytes out but for
// the rate at the start of its fifth line. Knows nothing of files, so that it
// can be fed from anywhere in blocks of any size.
#pragma once

#include <string>
#include <string_view>

class speed_line_rewriter {
public:
    explicit speed_line_rewriter(std::string_view locked_rate);

    // Takes the next block of the drop file and appends what it becomes.
    void feed(std::string_view block, std::string& rewritten);

    // Appends what the end of the drop file adds. False when the file ended
    // before its speed line began, so that there was nothing to rewrite.
    bool finish(std::string& rewritten);

private:
    void take(char byte, std::string& rewritten);
    void end_line(char byte);

    std::string new_rate_;       // the locked rate and " BAUD"
    int lines_ended_ = 0;        // the speed line is the one after four ended lines
    bool speed_line_begun_ = false;
    bool rate_written_ = false;
    bool after_cr_ = false;      // an LF right after a CR belongs to the same line end
    bool first_end_is_cr_ = false;
    std::string_view first_line_end_;  // empty until the first line has ended
    char last_byte_ = '\n';
    bool ctrl_z_held_ = false;   // a Ctrl-Z that may turn out to be the last byte
};
