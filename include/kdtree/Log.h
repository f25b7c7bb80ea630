#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace kdtree {

// The process-wide logger "KDTREE_LOGGER", made by the first message. A reference to the
// one pointer, kept until the process ends: copying it would make every message of every
// thread bump one shared reference count.
const std::shared_ptr<spdlog::logger>& getLogger();

// The logger's level by spdlog's names: "trace", "debug", "info", "warning" (or "warn"),
// "error" (or "err"), "critical", "off". The level starts at info, or at what the environment
// variable SPDLOG_LEVEL gives it, in spdlog's syntax ("warn", or "KDTREE_LOGGER=debug,off").
// An unknown name is a std::invalid_argument.
void setLogLevel(const std::string& name);
std::string getLogLevel();

// Lines go to file descriptor 1 while it is a standard output: open and inheritable, as it
// is at start and after a redirection with dup2. A descriptor 1 that is closed, or that the
// program opened after closing it (Python opens every file close-on-exec), gets no line.

// While a LogHold lives, the lines of every thread are kept, formatted with the time they were
// logged, instead of written. A call whose work runs on the scheduler's workers holds the log:
// a write to a pipe nobody reads blocks, and a worker blocked there could not be cancelled.
class LogHold {
public:
    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;
};

// Writes the kept lines from the calling thread. While the output takes nothing, `interrupted`
// is asked every few tens of milliseconds; once it answers true, the lines not written yet are
// dropped and this returns false.
bool writeHeldLines(const std::function<bool()>& interrupted);
// Drops the kept lines.
void discardHeldLines();

namespace detail {
template <typename... Pieces>
void logPieces(spdlog::level::level_enum level, const Pieces&... pieces) {
    const std::shared_ptr<spdlog::logger>& logger = getLogger();
    // Per-node debug lines are on hot paths; a line the logger drops is never built.
    if (!logger->should_log(level)) return;
    std::ostringstream text;
    // Numbers print as std::to_string does, whatever the program's global locale.
    text.imbue(std::locale::classic());
    (text << ... << pieces);
    // The plain overload: braces in a message are text, not format fields.
    logger->log(level, spdlog::string_view_t(text.str()));
}
}  // namespace detail

template <typename... Pieces>
void logDebug(const Pieces&... pieces) { detail::logPieces(spdlog::level::debug, pieces...); }
// For callers that must not fail (destructors, constructors that take over parameters):
// a line that cannot be built or written is dropped.
template <typename... Pieces>
void logDebugNoThrow(const Pieces&... pieces) noexcept {
    try {
        detail::logPieces(spdlog::level::debug, pieces...);
    } catch (...) {
    }
}
template <typename... Pieces>
void logInfo(const Pieces&... pieces) { detail::logPieces(spdlog::level::info, pieces...); }
template <typename... Pieces>
void logWarning(const Pieces&... pieces) { detail::logPieces(spdlog::level::warn, pieces...); }
template <typename... Pieces>
void logError(const Pieces&... pieces) { detail::logPieces(spdlog::level::err, pieces...); }

// How long a call took, for its log line.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kdtree
