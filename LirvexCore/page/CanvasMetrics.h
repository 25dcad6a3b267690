#pragma once

// The reading canvas's fixed layout. The element CSS is built from these, and the editing view
// reads the same values so that a document looks alike in both views.

#include <array>
#include <string>

namespace lirvex {

struct CanvasMetrics {
    static constexpr int measure = 48;
    static constexpr double paragraphSpacing = 1.8125;
    static constexpr double blockSpacing = 1.5;
    static constexpr std::array<double, 6> headingScale{1.35, 1.35, 1.35, 1.35, 1.125, 1.125};
    static constexpr double cjkLeadingFloor = 1.29;
    static constexpr double codeLeading = 1.55;
    static constexpr double smallScale = 0.85;
    static constexpr double codeCornerRadius = 6;
    static constexpr double quoteIndent = 2;
    static constexpr double emphasisDotDiameter = 0.16;
    static constexpr double emphasisDotOffset = 0.26;
    static constexpr double canvasTopInset = 5;
    static constexpr double canvasEdgeInset = 1.5;
    static constexpr double hangingMarkerGutter = 4.9;
    static constexpr double canvasHorizontalInset = 6.4;
    static constexpr double canvasBottomInset = 7;
    static constexpr double listIndent = 1.6;
    static constexpr double tableColumnGap = 3;
    static constexpr double codeHorizontalInset = 1;
    static constexpr double resourceFlowGap = 0.5;
    static constexpr double resourceItemHeight = 6;
    static constexpr double resourceFlowTopInset = 0.75;
    static constexpr double resourceAttachmentWidth = 15;
    static constexpr const char* printPageMargin = "18mm 16mm 20mm";

    // "5.0em 6.4em 7.0em": top, horizontal and bottom insets.
    static std::string canvasPadding();

    // Levels below 1 count as 1, above 6 as 6. The line box is a whole number of pixels and never
    // shorter than one body line.
    static double headingLineBox(int level);
    static double headingLeading(int level);
    static double headingTopSpacing(int level);
    // The line box of a heading set at `scale` times the canvas size.
    static double lineBoxForScale(double scale);
};

}  // namespace lirvex
