#include <kdtree/Log.h>

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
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

}  // namespace

const std::shared_ptr<spdlog::logger>& getLogger() {
    // A throwing initialiser leaves the static unset, so the next message tries again.
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto created = spdlog::stdout_color_mt(std::string(loggerName), spdlog::color_mode::automatic);
        created->set_level(levelFromEnvironment());
        return created;
    }();
    return logger;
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

}  // namespace kdtree
