#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace nivro::platform {

// The last lines a child wrote, held in memory only and bounded, so a child that floods
// its output costs a fixed amount however long it runs. Not thread-safe.
class OutputTail {
public:
    static constexpr std::size_t max_lines = 64;
    static constexpr std::size_t max_bytes = 16 * 1024;

    void add(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                push(std::move(partial_));
                partial_.clear();
            } else if (partial_.size() < max_bytes) {
                // The rest of an overlong line is dropped: its start tells more.
                partial_.push_back(c);
            }
        }
        trim();
    }

    // The last line that holds more than white space, the unfinished one included;
    // empty when there is none.
    std::string last_nonempty_line() const {
        if (!blank(partial_)) return partial_;
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (!blank(*it)) return *it;
        return {};
    }

    std::size_t held_bytes() const { return bytes_ + partial_.size(); }

private:
    static bool blank(const std::string& line) {
        return line.find_first_not_of(" \t\r\f\v") == std::string::npos;
    }

    void push(std::string line) {
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }

    void trim() {
        while (!lines_.empty() &&
               (lines_.size() > max_lines || bytes_ + partial_.size() > max_bytes)) {
            bytes_ -= lines_.front().size();
            lines_.pop_front();
        }
    }

    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::string partial_;
};

}  // namespace nivro::platform
