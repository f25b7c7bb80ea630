/*
 * Checks the logger from the outside, by what reaches file descriptor 1. Most tests pass a body to
 * a capturing helper, which runs it, flushes the logger and returns the text to match against
 * regular expressions. Between them they cover line format and level filtering, whole lines from
 * concurrent threads, and held lines that keep their order. The last test swaps descriptor 1
 * itself, so it captures only once the real output is restored.
 */
#include <kdtree/Log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace kdtree {
namespace {

// The logger writes to file descriptor 1, which gtest can capture.
std::string captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    // Flushing comes before the capture ends, so a line still buffered in the logger cannot miss
    // the returned text.
    getLogger()->flush();
    return ::testing::internal::GetCapturedStdout();
}

TEST(Log, DefaultPatternInfoLevelAndLiteralText) {
    const std::string out = captured([] {
        logDebug("dropped at the default level");
        logInfo("KDTree: SplitNode with nodeId ", std::string("7"), " encountered in getIntersections");
        logWarning("braces {} and {0} stay as written");
        logError("an error");
    });
    // Group 1 is the level and group 2 the message; the debug line must leave no match at all.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[KDTREE_LOGGER\] \[(\w+)\] (.*))");
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream stream(out);
    for (std::string text; std::getline(stream, text);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        lines.push_back({match[1], match[2]});
    }
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                         {"info", "KDTree: SplitNode with nodeId 7 encountered in getIntersections"},
                         {"warning", "braces {} and {0} stay as written"},
                         {"error", "an error"}}));
    EXPECT_EQ(spdlog::get("KDTREE_LOGGER"), getLogger());
}

TEST(Log, ConcurrentLinesStayWhole) {
    const std::string out = captured([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i) logInfo("thread ", std::to_string(t), " line ", std::to_string(i));
            });
        for (std::thread& thread : threads) thread.join();
    });
    std::istringstream stream(out);
    int count = 0;
    for (std::string text; std::getline(stream, text); ++count)
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[info\] thread \d line \d+$)"))) << text;
    // 4 threads times 50 lines; a torn or merged line would change the count or fail the pattern.
    EXPECT_EQ(count, 200);
}

// Bytes written to descriptor 1 so far (a file while captured).
off_t writtenSoFar() {
    struct stat status {};
    ::fstat(STDOUT_FILENO, &status);
    return status.st_size;
}

TEST(Log, HeldLinesWaitForTheThreadThatWritesThemAndKeepTheirOrder) {
    off_t whileHeld = -1;
    const std::string out = captured([&] {
        const LogHold hold;
        // Joining at once puts the worker's line before the caller's, which fixes the order
        // expected below.
        std::thread([] { logInfo("from a worker"); }).join();
        logWarning("from the caller");
        // Measured before the held lines are written, so any byte here escaped the hold.
        whileHeld = writtenSoFar();
        EXPECT_TRUE(writeHeldLines([] { return false; }));
    });
    EXPECT_EQ(whileHeld, 0);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[info\] from a worker\n.*\[warning\] from the caller\n$)")))
        << out;
}

TEST(Log, NothingGoesToAFileThatTookOverAClosedDescriptor1) {
    // As Python opens files: close-on-exec. A redirection (dup2) leaves descriptor 1 inheritable.
    const std::string path = ::testing::TempDir() + "log_test_descriptor_1.txt";
    const int saved = ::dup(STDOUT_FILENO);
    ::close(STDOUT_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logWarning("not for this file");
    ASSERT_EQ(::write(file, "the program's own text\n", 23), 23);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // POSIX open takes the lowest free number, so the file lands on 1 while descriptor 0 is open.
    // On any other number the test would prove nothing.
    ASSERT_EQ(file, STDOUT_FILENO);
    std::ifstream written(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "the program's own text\n");
    EXPECT_NE(captured([] { logWarning("back on the standard output"); }).find("back on the standard output"),
              std::string::npos);
}

}  // namespace
}  // namespace kdtree
