#include <kdtree/Log.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kdtree {
namespace {

// The logger writes to file descriptor 1, which gtest can capture.
std::string captured(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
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
    EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace kdtree
