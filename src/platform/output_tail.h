#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace nivro::platform {

// A line of the engine's log, as its two formats write it: "LEVEL[0000] message", or
// "<zone> <date> <time> LEVEL [id time] message" with timestamps; colour codes anywhere.
struct LogLine {
    std::string level;    // "INFO", "ERROR", …
    std::string message;  // colour codes dropped
};

inline std::optional<LogLine> parse_log_line(std::string_view raw) {
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\x1b') {
            line += raw[i];
            continue;
        }
        // ESC [ parameters final-byte, or ESC and one character.
        if (++i < raw.size() && raw[i] == '[')
            while (++i < raw.size() && (raw[i] < 0x40 || raw[i] > 0x7E)) {
            }
    }
    static constexpr std::string_view levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
    size_t at = 0;
    for (;;) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        size_t end = line.find(' ', at);
        std::string_view token(line.data() + at, (end == std::string::npos ? line.size() : end) - at);
        // Time stamp parts before the level: zone, date, time.
        if (token.find_first_not_of("0123456789+-:.") == std::string_view::npos) {
            at += token.size();
            continue;
        }
        const std::string_view level = token.substr(0, token.find('['));
        bool known = false;
        for (auto l : levels) known = known || l == level;
        if (!known) return std::nullopt;
        at += token.size();
        size_t rest = line.find_first_not_of(' ', at);
        // A connection's "[id time]" after the level.
        if (rest != std::string::npos && line[rest] == '[') {
            size_t close = line.find(']', rest);
            rest = close == std::string::npos ? rest : line.find_first_not_of(' ', close + 1);
        }
        return LogLine{std::string(level), rest == std::string::npos ? std::string() : line.substr(rest)};
    }
}

// A line that tells why an engine failed: logged at level ERROR, FATAL or PANIC, or the
// first line of a Go panic or fatal runtime error.
inline bool is_failure_line(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos &&
        (line.substr(first).starts_with("panic: ") || line.substr(first).starts_with("fatal error: ")))
        return true;
    auto parsed = parse_log_line(line);
    return parsed && (parsed->level == "ERROR" || parsed->level == "FATAL" || parsed->level == "PANIC");
}

// The engine's own word that it is fully up: "sing-box started (<seconds>s)" at INFO.
inline bool is_started_line(std::string_view line) {
    auto parsed = parse_log_line(line);
    return parsed && parsed->level == "INFO" && parsed->message.starts_with("sing-box started");
}

// The last lines a child wrote, held in memory only and bounded, so a child that floods
// its output costs a fixed amount however long it runs. Not thread-safe.
class OutputTail {
public:
    static constexpr std::size_t max_lines = 64;
    static constexpr std::size_t max_bytes = 16 * 1024;
    // The first line is kept for what a program says before anything else (its version):
    // its start is enough.
    static constexpr std::size_t max_first_bytes = 256;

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

    // The last failure line (see is_failure_line), also one that scrolled out of the tail
    // since, or the unfinished line when it is one; empty when there is none.
    std::string last_failure_line() const {
        if (is_failure_line(partial_)) return partial_;
        return last_failure_;
    }

    // The first line that held more than white space, kept however much followed it; the
    // unfinished one when no line has ended yet.
    std::string first_nonempty_line() const {
        if (first_) return *first_;
        return blank(partial_) ? std::string() : partial_.substr(0, max_first_bytes);
    }

    // The engine has said that it is up.
    bool started() const { return started_ || is_started_line(partial_); }

    std::size_t held_bytes() const {
        return bytes_ + partial_.size() + last_failure_.size() + (first_ ? first_->size() : 0);
    }

private:
    static bool blank(const std::string& line) {
        return line.find_first_not_of(" \t\r\f\v") == std::string::npos;
    }

    void push(std::string line) {
        if (!first_ && !blank(line)) first_ = line.substr(0, max_first_bytes);
        if (is_failure_line(line)) last_failure_ = line;
        if (!started_ && is_started_line(line)) started_ = true;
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
    std::string last_failure_;
    std::optional<std::string> first_;
    bool started_ = false;
};

}  // namespace nivro::platform
