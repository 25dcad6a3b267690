/*
 * Converts between seconds since 1970 and ISO-8601 UTC text using civil-date arithmetic on a
 * proleptic Gregorian calendar. format floors to whole seconds and writes a "Z" time; parse checks
 * fixed character positions, an optional fraction, and a "Z" or "±hh:mm" zone before turning the
 * date into days.
 */
#include "LirvexCore/foundation/ISO8601.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace lirvex {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian civil date, and back (Howard Hinnant's algorithms).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last; tracing 1970-01-01 gives y=1969, era=4,
    // yoe=369, doy=306, doe=135080, and 4×146097+135080−719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Subtracting 146096 before dividing makes negative day counts round toward minus infinity, so
    // each era is a whole 400-year block.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Exactly `count` ASCII digits are required; a sign, a space or running past the end fails.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string ISO8601::format(double secondsSince1970) {
    long long total = static_cast<long long>(std::floor(secondsSince1970));
    // Floor division keeps the time of day non-negative: −1 second gives days −1 and rest 86399,
    // written as 1969-12-31T23:59:59Z.
    long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    long long rest = total - days * 86400;
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600,
                  (rest / 60) % 60, rest % 60);
    return buffer;
}

std::optional<double> ISO8601::parse(std::string_view text) {
    int year, month, day, hour, minute, second;
    // Positions 0–18 are fixed; a length of at least 20 leaves room for a zone marker.
    if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Only coarse ranges are checked here; a second of 60 is accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        ++at;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A "." must be followed by at least one digit.
        if (at == start) return std::nullopt;
    }
    long long offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om)) {
            return std::nullopt;
        }
        // "+05:30" gives 19800, which is subtracted so the result is in UTC.
        offset = (oh * 3600LL + om * 60LL) * (text[at] == '+' ? 1 : -1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Any character left after the zone rejects the whole text.
    if (at != text.size()) return std::nullopt;
    long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
    return static_cast<double>(seconds) + fraction;
}

double currentTime() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace lirvex
