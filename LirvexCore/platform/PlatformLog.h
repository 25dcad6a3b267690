#pragma once

#include <string>
#include <string_view>

namespace lirvex {

// The system log under the subsystem "app.lirvex.Lirvex" (syslog ident), one category per logger;
// the category leads every message so the log can be filtered by it.
class PlatformLog {
public:
    static constexpr std::string_view subsystem = "app.lirvex.Lirvex";

    explicit PlatformLog(std::string category);

    const std::string& category() const { return category_; }
    void debug(std::string_view message) const;
    void error(std::string_view message) const;

private:
    std::string category_;
};

}  // namespace lirvex
