#include <kdtree/Immortal.h>
#include <kdtree/Log.h>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kdtree {

namespace {

constexpr std::string_view loggerName = "KDTREE_LOGGER";

std::optional<spdlog::level::level_enum> levelNamed(std::string_view name) {
    if (name == "warn") return spdlog::level::warn;
    if (name == "err") return spdlog::level::err;
    for (int level = spdlog::level::trace; level < spdlog::level::n_levels; ++level) {
        const auto value = static_cast<spdlog::level::level_enum>(level);
        const spdlog::string_view_t known = spdlog::level::to_string_view(value);
        if (name == std::string_view(known.data(), known.size())) return value;
    }
    return std::nullopt;
}

// SPDLOG_LEVEL as spdlog reads it: comma-separated entries, each a level for every logger or
// "name=level" for one; the last that applies wins, and entries that do not parse are ignored.
spdlog::level::level_enum levelFromEnvironment() {
    spdlog::level::level_enum chosen = spdlog::level::info;
    const char* text = std::getenv("SPDLOG_LEVEL");
    if (text == nullptr) return chosen;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && entry.substr(0, equals) != loggerName) continue;
        const std::string_view name = equals == std::string_view::npos ? entry : entry.substr(equals + 1);
        if (const auto level = levelNamed(name)) chosen = *level;
    }
    return chosen;
}

constexpr std::chrono::milliseconds pollInterval{40};
// Lines kept while the output is slower than the workers (debug lines of a big build into a
// stalled pipe) stop being kept past this; the workers never wait for the output.
constexpr std::size_t heldBytesLimit = std::size_t{64} << 20;

// spdlog's colours for its levels, used when standard output is a colour terminal.
constexpr std::array<std::string_view, spdlog::level::n_levels> levelColours{
    "\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m", "\033[1m\033[41m", "\033[m"};
constexpr std::string_view colourReset = "\033[m";

struct Output {
    std::mutex state;  // the formatter, the kept lines and the holds
    std::unique_ptr<spdlog::formatter> formatter = std::make_unique<spdlog::pattern_formatter>();
    std::string held;
    std::size_t holds = 0;
    // One writer at a time keeps lines whole and in order; taken without `state`, so that no
    // thread that keeps a line waits for a write.
    std::timed_mutex writing;
};

Output& output();

// A child must not inherit the log's locks taken by threads it does not have, nor the lines
// and holds of calls that go on in the parent. The writer's lock can be held long (a stalled
// pipe) and is made anew in the child rather than waited for.
void lockForFork() { output().state.lock(); }
void unlockInParent() { output().state.unlock(); }
void resetInChild() {
    Output& out = output();
    out.held.clear();
    out.holds = 0;
    std::construct_at(&out.writing);
    out.state.unlock();
}

Output& output() {
    static Immortal<Output> instance;
    // Registered before the scheduler's handlers (a call holds the log before it starts the
    // workers), so it runs after them before a fork: they may wait for workers that log.
    static const int forkHandlers = ::pthread_atfork(lockForFork, unlockInParent, resetInChild);
    (void)forkHandlers;
    return instance.value;
}

// Descriptor 1 as a standard output: open and not close-on-exec. Python opens every file
// close-on-exec, so after close(1) the next file it opens lands on 1 so marked; dup2 (a
// redirection: pytest's capture, a shell's) leaves it inheritable.
bool standardOutputOpen() {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

// The end of the last whole line within the first `limit` bytes, or `limit` if there is none.
std::size_t lineChunk(std::string_view bytes, std::size_t limit) {
    if (bytes.size() <= limit) return bytes.size();
    const std::size_t newline = bytes.substr(0, limit).rfind('\n');
    return newline == std::string_view::npos ? limit : newline + 1;
}

// Writes `bytes` to descriptor 1, the caller holding `writing`. With `interrupted`, waits for
// room in slices, asking it between them, and writes at most PIPE_BUF bytes at a time, which a
// pipe that has room takes without blocking; once it answers true, drops the rest and returns
// false. Without it, a signal that interrupts the write drops the rest (Python's handlers
// interrupt system calls, so Ctrl-C ends a write to a stalled pipe as it ends a print).
bool writeOut(std::string_view bytes, const std::function<bool()>* interrupted) {
    while (!bytes.empty()) {
        if (!standardOutputOpen()) return true;
        if (interrupted != nullptr) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            const int ready = ::poll(&out, 1, static_cast<int>(pollInterval.count()));
            if (ready <= 0) {
                if (ready < 0 && errno != EINTR) return true;
                if ((*interrupted)()) return false;
                continue;
            }
            if ((out.revents & POLLOUT) == 0) return true;  // an error or a hang-up: nobody reads
        }
        const std::size_t size = interrupted != nullptr ? lineChunk(bytes, PIPE_BUF) : bytes.size();
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), size);
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            if (interrupted != nullptr) continue;
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&out, 1, -1) < 0) return true;
            continue;
        }
        if (written < 0 && errno == EINTR && interrupted != nullptr) continue;
        return true;  // a signal, a closed pipe, a full disk: the line is dropped, as spdlog drops it
    }
    return true;
}

// Formats lines as spdlog's colour sink does, keeps them while the log is held, and otherwise
// writes them (after any kept ones) from the thread that logs.
class StandardOutputSink final : public spdlog::sinks::sink {
public:
    StandardOutputSink()
        : colours(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

    void log(const spdlog::details::log_msg& message) override {
        Output& out = output();
        std::string text;
        {
            std::lock_guard lock(out.state);
            spdlog::memory_buf_t formatted;
            out.formatter->format(message, formatted);
            text = colour(message, std::string_view(formatted.data(), formatted.size()));
            if (out.holds > 0) {
                if (out.held.size() + text.size() <= heldBytesLimit) out.held += text;
                return;
            }
            if (!out.held.empty()) text.insert(0, std::exchange(out.held, {}));
        }
        std::lock_guard writer(out.writing);
        writeOut(text, nullptr);
    }

    void flush() override {
        Output& out = output();
        std::string text;
        {
            std::lock_guard lock(out.state);
            if (out.holds > 0) return;
            text.swap(out.held);
        }
        if (text.empty()) return;
        std::lock_guard writer(out.writing);
        writeOut(text, nullptr);
    }

    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(output().state);
        output().formatter = std::move(formatter);
    }

private:
    std::string colour(const spdlog::details::log_msg& message, std::string_view line) const {
        if (!colours || message.color_range_end <= message.color_range_start) return std::string(line);
        std::string text(line.substr(0, message.color_range_start));
        text += levelColours[static_cast<std::size_t>(message.level)];
        text += line.substr(message.color_range_start, message.color_range_end - message.color_range_start);
        text += colourReset;
        text += line.substr(message.color_range_end);
        return text;
    }

    const bool colours;
};

}  // namespace

const std::shared_ptr<spdlog::logger>& getLogger() {
    // A throwing initialiser leaves the static unset, so the next message tries again. Never
    // destroyed: threads still running at exit may log.
    static const Immortal<std::shared_ptr<spdlog::logger>> logger([] {
        auto created = std::make_shared<spdlog::logger>(std::string(loggerName), std::make_shared<StandardOutputSink>());
        created->set_level(levelFromEnvironment());
        spdlog::register_logger(created);
        return created;
    }());
    return logger.value;
}

void setLogLevel(const std::string& name) {
    const auto level = levelNamed(name);
    if (!level)
        throw std::invalid_argument("Unknown log level \"" + name +
                                    "\"; expected trace, debug, info, warning, error, critical or off");
    getLogger()->set_level(*level);
}

std::string getLogLevel() {
    const spdlog::string_view_t name = spdlog::level::to_string_view(getLogger()->level());
    return std::string(name.data(), name.size());
}

LogHold::LogHold() {
    std::lock_guard lock(output().state);
    ++output().holds;
}

LogHold::~LogHold() {
    std::lock_guard lock(output().state);
    // Zero only in a child forked while a hold lived: the child starts with none.
    if (output().holds > 0) --output().holds;
}

void discardHeldLines() {
    std::lock_guard lock(output().state);
    output().held.clear();
}

bool writeHeldLines(const std::function<bool()>& interrupted) {
    Output& out = output();
    std::unique_lock writer(out.writing, std::defer_lock);
    while (!writer.try_lock_for(pollInterval))
        if (interrupted()) return false;
    std::string text;
    {
        std::lock_guard lock(out.state);
        text.swap(out.held);
    }
    return writeOut(text, &interrupted);
}

}  // namespace kdtree
