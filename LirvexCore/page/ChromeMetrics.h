/*
 * Compile-time constants for the native interface: window and panel geometry, identity colours as
 * hue, saturation and brightness, and animation timings as linear durations, springs and a
 * keyframe sequence. Every value outside the small value structs is static constexpr, so no
 * instance is ever needed and each value can be used in constant expressions. Some values are
 * derived from others, for example contentInset, replyBarX and the first keyframe of
 * rubberRelease. Changing a base value therefore moves those values too.
 */
#pragma once

// The native interface's fixed geometry, identity colours and timings, published so that every
// view of the reader uses one set of values and the reading page matches the views where they
// meet. Lengths in points, durations in seconds.

#include <array>

namespace lirvex {

// The About window's fixed size and spacing, in points.
struct AboutMetrics {
    static constexpr double windowWidth = 460;
    static constexpr double windowHeight = 460;
    static constexpr double iconEdge = 128;
    static constexpr double inset = 32;
    static constexpr double iconGap = 16;
    static constexpr double blockGap = 8;
};

// Builds colours from a hue plus a fixed saturation and brightness for each use.
struct ChromeIdentity {
    struct HSB {
        double hue = 0;
        double saturation = 0;
        double brightness = 0;
        friend bool operator==(const HSB&, const HSB&) = default;
    };
    struct Hue {
        // Hues are fractions of a full turn rather than degrees: 19/360 is about 0.053 and 152/360
        // is about 0.422.
        static constexpr double claude = 19.0 / 360.0;
        static constexpr double kimi = 152.0 / 360.0;
    };
    // The dark appearance gets a lighter, less saturated colour (0.62, 0.92) than the light
    // appearance (0.78, 0.52). deep always uses saturation 0.72 and brightness 0.52, whatever the
    // appearance.
    static constexpr HSB mark(double hue, bool dark) {
        return dark ? HSB{hue, 0.62, 0.92} : HSB{hue, 0.78, 0.52};
    }
    static constexpr HSB deep(double hue) { return HSB{hue, 0.72, 0.52}; }
};

struct ChromeMetrics {
    // Avatars and the message thread.
    static constexpr double avatar = 30;
    static constexpr double selfAvatarRing = 25;
    static constexpr double selfAvatarRingWidth = 0.3;
    static constexpr double avatarGap = 6;
    // 30 + 6 = 36 points, so the content starts past the avatar and its gap.
    static constexpr double contentInset = avatar + avatarGap;
    static constexpr double replyBarWidth = 1;
    // (30 - 1) / 2 = 14.5 centres the 1-point bar under the 30-point avatar. The matching vertical
    // offset is (30 - 25) / 2 = 2.5.
    static constexpr double replyBarX = (avatar - replyBarWidth) / 2;
    // The bar starts where the self ring's inset ends.
    static constexpr double replyBarYOffset = (avatar - selfAvatarRing) / 2;
    static constexpr double sectionGap = 16;
    static constexpr double rowGap = 8;
    static constexpr double headGap = 3;
    static constexpr double quoteGap = 6;
    static constexpr double avatarMarkRatio = 0.78;
    static constexpr double avatarInitialFontRatio = 0.8;
    static constexpr double composerAgentMark = 17;
    static constexpr double selfMarkRatio = 0.52;

    // The annotation panel.
    static constexpr double panelCorner = 22;
    static constexpr double panelInset = 18;
    static constexpr double panelContentInset = 15;
    static constexpr double panelTopClearance = 48;
    static constexpr double panelWidth = 400;
    static constexpr double panelHeight = 560;
    static constexpr double panelBottomClearance = 70;
    // The three fade values lie between 0 and 1 and rise in order: 0.055, then 0.93, then 0.995.
    static constexpr double panelFadeTopEnd = 0.055;
    static constexpr double panelFadeBottomStart = 0.93;
    static constexpr double panelFadeBottomEnd = 0.995;
    static constexpr double popoverTintOpacity = 0.8;

    // Controls and symbols.
    static constexpr double controlHeight = 38;
    static constexpr double circleButton = 40;
    static constexpr double entryButton = 44;
    static constexpr double entryButtonInset = 8;
    static constexpr double controlGap = 8;
    static constexpr double sendBeadCollapsed = 1;
    static constexpr double hairline = 1;
    static constexpr double inputLineHeightRatio = 1.45;
    static constexpr double inlineSymbol = 10;
    static constexpr double buttonSymbol = 14;
    static constexpr double beadSymbol = 16;
    static constexpr double symbolGap = 5;
    static constexpr double entrySymbol = 16;
    static constexpr double glassFusionSpacing = 14;
    static constexpr double pillInputWidth = 300;
    static constexpr double pillVerbGap = 10;
    static constexpr double pillDividerHeight = 16;

    // The composer and the dock.
    static constexpr double composerLeadingInset = 16;
    static constexpr double composerTrailingInset = 10;
    static constexpr double composerBottomInset = 12;
    // A count of lines, not a length, as are the other int limits here.
    static constexpr int draftBodyLineLimit = 2;
    static constexpr double dockRise = 12;
    static constexpr double dockListWidth = 300;
    static constexpr double dockListMaxHeight = 320;
    static constexpr double dockControlHeight = 42;

    // Attachments and screenshots.
    static constexpr double attachmentThumb = 44;
    static constexpr double attachmentThumbGap = 6;
    static constexpr int attachmentStripLimit = 4;
    static constexpr double screenshotAgentRowWidth = 360;
    static constexpr int thumbnailScale = 2;
    static constexpr double attachmentChip = 28;
    // With a 14-point button, the overhang below works out to 6 points.
    static constexpr double attachmentChipRemove = 14;
    // The remove button overhangs the chip's corner by all but 8 of its points.
    static constexpr double attachmentChipRemoveOverhang = attachmentChipRemove - 8;

    // Unread marks and topics.
    static constexpr double unreadDot = 9;
    static constexpr double unreadDotRing = 2;
    static constexpr double unreadDotOffset = 1;
    static constexpr int topicInlineLimit = 5;
    static constexpr int topicFoldContext = 2;

    // Corner radii, annotation marks and the gutter. The reading page writes the underline's
    // width in px and its offset in em, so both views draw the same mark.
    static constexpr double radiusSmall = 6;
    static constexpr double radiusMedium = 10;
    static constexpr double radiusPopover = 14;
    static constexpr double annotationUnderlineWidth = 0.5;
    static constexpr double annotationUnderlineOffset = 0.28;
    static constexpr double gutterDot = 20;
    static constexpr double gutterOffset = 3.4;
};

// Linear holds a duration. Spring holds a response and a damping. Keyframe holds a target value
// and the time to reach it, plus a spring duration and a bounce.
struct ChromeMotion {
    struct Linear {
        double duration = 0;
        friend bool operator==(const Linear&, const Linear&) = default;
    };
    struct Spring {
        double response = 0;
        double damping = 0;
        friend bool operator==(const Spring&, const Spring&) = default;
    };
    struct Keyframe {
        double value = 0;
        double duration = 0;
        double springDuration = 0;
        double bounce = 0;
        friend bool operator==(const Keyframe&, const Keyframe&) = default;
    };

    // The panel opens in 0.17 s and closes faster, in 0.13 s.
    static constexpr Linear panelOpen{0.17};
    static constexpr Linear panelClose{0.13};
    static constexpr Linear panelFadeIn{0.05};
    static constexpr double faceExitScale = 0.72;
    static constexpr double faceExitOffset = 10;
    static constexpr double faceEnterOffset = 8;
    static constexpr Spring press{0.25, 0.55};
    // rubberRelease's first keyframe reuses this value with zero duration. Its remaining durations
    // add up to 0.09 + 0.11 + 0.22 = 0.42 s.
    static constexpr double pressScale = 1.06;
    // Starts at the pressed scale, dips, overshoots and settles with the list's one bouncing spring.
    static constexpr std::array<Keyframe, 4> rubberRelease{{
        {pressScale, 0, 0, 0},
        {0.9, 0.09, 0.09, 0},
        {1.045, 0.11, 0.11, 0},
        {1.0, 0.22, 0.16, 0.35},
    }};
    // The bead enters on a quicker spring than it leaves on: a response of 0.16 against 0.24.
    static constexpr Spring beadIn{0.16, 0.52};
    static constexpr Spring beadOut{0.24, 0.68};
    static constexpr Spring beadShell{0.34, 0.4};
    static constexpr Spring beadIcon{0.34, 0.38};
    // The bead icon starts at a quarter of its size.
    static constexpr double beadIconStartScale = 0.25;
    // A zero duration, so hover changes take effect at once.
    static constexpr Linear hover{0};
    static constexpr Linear dockListOpen{0.1};
    static constexpr Linear dockListClose{0.08};
    static constexpr Linear hoverGrace{0.15};
};

// The settings window's fixed layout, in points like the rest of this file.
struct SettingsMetrics {
    static constexpr double contentWidth = 600;
    static constexpr double screenMargin = 48;
    static constexpr double minimumContentHeight = 160;
    static constexpr double pageInset = 20;
    static constexpr double rowGap = 14;
    static constexpr double labelColumnWidth = 140;
    static constexpr double labelGap = 8;
    static constexpr double controlStackGap = 6;
    static constexpr double inlineGap = 12;
    static constexpr double swatchCell = 11;
    static constexpr double swatchCellGap = 2;
    static constexpr double swatchCorner = 2;
    static constexpr double swatchStroke = 0.5;
    static constexpr double swatchGap = 8;
    static constexpr double avatarPreview = 44;
    static constexpr double avatarLogoInsetRatio = 0.26;
    static constexpr double avatarStroke = 0.5;
    static constexpr double displayNameFieldWidth = 240;
};

}  // namespace lirvex
