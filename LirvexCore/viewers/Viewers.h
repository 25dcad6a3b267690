#pragma once

// Structured-text and data viewers: the scan frame, the structured-text scanner and highlighter,
// the delimited-table parser and reader, the notebook reader, plain-text and log viewing, the
// unified-diff scanner, and the search, highlight plan and decorations of the read-only text view.
#include "LirvexCore/viewers/DelimitedTableReader.h"
#include "LirvexCore/viewers/DelimitedTextParser.h"
#include "LirvexCore/viewers/NotebookReader.h"
#include "LirvexCore/viewers/PlainTextViewing.h"
#include "LirvexCore/viewers/ReadOnlyTextDecoration.h"
#include "LirvexCore/viewers/ReadOnlyTextSearch.h"
#include "LirvexCore/viewers/StructuredTextHighlighter.h"
#include "LirvexCore/viewers/StructuredTextScanFrame.h"
#include "LirvexCore/viewers/StructuredTextScanner.h"
#include "LirvexCore/viewers/UnifiedDiffScanner.h"
#include "LirvexCore/viewers/ViewerCaseError.h"
