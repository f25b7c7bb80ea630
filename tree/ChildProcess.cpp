#include <kdtree/ChildProcess.h>

#include <kdtree/Parallel.h>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace kdtree {

namespace {

void writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Reads until the child closes its end. Waits in short slices, so that a cancelled call ends
// the child instead of waiting for it.
std::vector<char> readAll(int fd, pid_t child) {
    std::vector<char> bytes;
    std::array<char, 65536> chunk{};
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 50);
        if (tbb::is_current_task_group_canceling()) {
            ::kill(child, SIGKILL);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            ::close(fd);
            throw Cancelled{};
        }
        if (polled <= 0) continue;  // a timeout, or a signal (EINTR)
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return bytes;
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
    }
}

enum Outcome : std::int32_t { FINISHED = 0, THREW_INT = 1, THREW_EXCEPTION = 2, THREW_OTHER = 3 };

}  // namespace

ChildCrash::ChildCrash(int signal)
    : std::runtime_error("child process ended by signal " + std::to_string(signal)), signalNumber(signal) {}

std::vector<char> runInChildProcess(const std::function<void(std::vector<char>&)>& work) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) throw std::runtime_error(std::string("no pipe for a child process: ") + std::strerror(errno));
    // Output still buffered would otherwise be written twice, by parent and child. Holding
    // stdout's lock across fork keeps the child from inheriting it locked by a thread (a print
    // under way) that does not exist in the child: TetGen prints. The log has at-fork handlers
    // of its own.
    std::fflush(stdout);
    const pid_t parent = ::getpid();
    ::flockfile(stdout);
    const pid_t child = ::fork();
    ::funlockfile(stdout);
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::runtime_error(std::string("no child process: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(ends[0]);
        // Die with the parent (a parent killed by SIGTERM leaves no orphan spinning on a bad
        // file); if it died before this line, the signal will never come: leave at once.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const rlimit cpu{static_cast<rlim_t>(childCpuSeconds), static_cast<rlim_t>(childCpuSeconds)};
        ::setrlimit(RLIMIT_CPU, &cpu);
        // Die by the signal itself: handlers inherited from the parent (a sanitizer's, a
        // fuzzer's, Python's faulthandler) would report the parent's state or keep running.
        for (const int fatal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(fatal, SIG_DFL);
        std::vector<char> answer(sizeof(std::int32_t) * 2);
        std::int32_t outcome = FINISHED;
        std::int32_t code = 0;
        try {
            work(answer);
        } catch (int thrown) {
            outcome = THREW_INT;
            code = thrown;
        } catch (const std::exception& error) {
            outcome = THREW_EXCEPTION;
            answer.resize(sizeof(std::int32_t) * 2);
            const std::string text = error.what();
            appendBytes(answer, text.data(), text.size());
        } catch (...) {
            outcome = THREW_OTHER;
        }
        std::memcpy(answer.data(), &outcome, sizeof outcome);
        std::memcpy(answer.data() + sizeof outcome, &code, sizeof code);
        writeAll(ends[1], answer.data(), answer.size());
        std::fflush(stdout);
        ::_exit(0);  // no destructors or exit handlers of the parent's objects
    }
    ::close(ends[1]);
    std::vector<char> answer = readAll(ends[0], child);
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) throw ChildCrash(WTERMSIG(status));
    if (answer.size() < sizeof(std::int32_t) * 2)
        throw std::runtime_error("a child process ended with status " + std::to_string(WEXITSTATUS(status)) +
                                 " and no answer");
    ByteReader reader(answer);
    const auto outcome = reader.read<std::int32_t>();
    const auto code = reader.read<std::int32_t>();
    switch (outcome) {
        case FINISHED: answer.erase(answer.begin(), answer.begin() + sizeof(std::int32_t) * 2); return answer;
        case THREW_INT: throw code;
        case THREW_EXCEPTION: throw std::runtime_error(std::string(answer.begin() + sizeof(std::int32_t) * 2, answer.end()));
        default: throw std::runtime_error("a child process failed with an unknown exception");
    }
}

}  // namespace kdtree
