#pragma once

// Structured-text and data viewers: the scan frame, the structured-text scanner and highlighter,
// and the decorations of the read-only text view.
#include "LirvexCore/viewers/CancellationError.h"
#include "LirvexCore/viewers/ReadOnlyTextDecoration.h"
#include "LirvexCore/viewers/StructuredTextHighlighter.h"
#include "LirvexCore/viewers/StructuredTextScanFrame.h"
#include "LirvexCore/viewers/StructuredTextScanner.h"
