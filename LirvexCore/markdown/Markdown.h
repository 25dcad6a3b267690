#pragma once

// Markdown rendering and source semantics: the parse, source coordinates and the code tokenizer.
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/SyntaxTokenizer.h"
