/*
 * Writes to syslog with the category in brackets ahead of each message; the connection is opened
 * once per process, on the first write from any logger.
 */
#include "LirvexCore/platform/PlatformLog.h"

#include <syslog.h>

#include <mutex>

namespace lirvex {
namespace {

void openOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog(PlatformLog::subsystem.data(), LOG_PID | LOG_NDELAY, LOG_USER); });
}

// "%.*s" reads exactly message.size() bytes, so the view need not end in a null.
void write(int priority, const std::string& category, std::string_view message) {
    openOnce();
    // The message goes out as data behind "%s", never as a format.
    syslog(priority, "[%s] %.*s", category.c_str(), static_cast<int>(message.size()), message.data());
}

}  // namespace

PlatformLog::PlatformLog(std::string category) : category_(std::move(category)) {}

void PlatformLog::debug(std::string_view message) const { write(LOG_DEBUG, category_, message); }

void PlatformLog::error(std::string_view message) const { write(LOG_ERR, category_, message); }

}  // namespace lirvex
