/*
 * Table-driven tests for ProviderPath's home-folder expansion and for ProviderItemStatus's raw
 * values, labels, JSON form and blocking set.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

TEST(ProviderPathTest, ExpandsOnlyTheHomeFolderTilde) {
    struct Case {
        const char* path;
        const char* home;
        const char* expanded;
        bool homeRelative;
    };
    // Only a bare "~" or a "~/" prefix expands. The home's trailing slashes and the slashes after
    // the tilde merge into one, so "~//x" with "/Users/a//" gives "/Users/a/x". A bare "~" keeps
    // the home exactly as given. "~bob", a tilde in mid-path, relative paths and "" stay unchanged
    // and are not home-relative.
    const Case cases[] = {
        {"~", "/Users/a", "/Users/a", true},
        {"~", "/Users/a/", "/Users/a/", true},
        {"~/", "/Users/a", "/Users/a", true},
        {"~/.claude/skills", "/Users/a", "/Users/a/.claude/skills", true},
        {"~/.claude/skills", "/Users/a/", "/Users/a/.claude/skills", true},
        {"~//x", "/Users/a//", "/Users/a/x", true},
        {"~/x", "/", "/x", true},
        {"/opt/homebrew/bin/claude", "/Users/a", "/opt/homebrew/bin/claude", false},
        {"Library/Application Support/Claude", "/Users/a", "Library/Application Support/Claude", false},
        {"~bob/.claude", "/Users/a", "~bob/.claude", false},
        {"/tmp/~/x", "/Users/a", "/tmp/~/x", false},
        {"", "/Users/a", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProviderPath::expand(c.path, c.home), c.expanded) << c.path << " in " << c.home;
        EXPECT_EQ(ProviderPath::isHomeRelative(c.path), c.homeRelative) << c.path;
    }
}

TEST(ProviderItemStatusTest, LabelsAndBlockingStates) {
    using S = ProviderItemStatus;
    struct Case {
        S status;
        const char* raw;
        const char* label;
        bool blocking;
    };
    // The cases must follow the order of allCases<S>(), because the loop compares them by index.
    const Case cases[] = {
        {S::ok, "ok", "✓", false},           {S::stale, "stale", "旧路径", true},
        {S::outdated, "outdated", "旧版", true}, {S::missing, "missing", "缺", true},
        {S::conflict, "conflict", "冲突", true}, {S::unsupported, "unsupported", "不适用", false},
        {S::unknown, "unknown", "未知", false},
    };
    // ASSERT guards the indexed access to allCases<S>().
    ASSERT_EQ(allCases<S>().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allCases<S>()[i], c.status);
        EXPECT_EQ(rawValue(c.status), c.raw);
        EXPECT_EQ(fromRawValue<S>(c.raw), c.status);
        EXPECT_EQ(label(c.status), c.label);
        EXPECT_EQ(providerItemStatusLabel(c.raw), c.label);
        // Only stale, outdated, missing and conflict block, which the size check below confirms.
        EXPECT_EQ(blockingProviderItemStatuses().contains(c.status), c.blocking) << c.raw;
        EXPECT_EQ(nlohmann::json(c.status), c.raw);
        EXPECT_EQ(nlohmann::json(c.raw).get<S>(), c.status);
    }
    EXPECT_EQ(blockingProviderItemStatuses().size(), 4u);
    // Raw-value lookup is exact, so wrong case, an empty string or a leading space do not match.
    // providerItemStatusLabel falls back to "?".
    EXPECT_EQ(providerItemStatusLabel("Stale"), "?");
    EXPECT_EQ(providerItemStatusLabel(""), "?");
    EXPECT_FALSE(fromRawValue<S>(" ok"));
}

}  // namespace
}  // namespace lirvex
