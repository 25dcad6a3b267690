#pragma once

// Markdown rendering and source semantics: the renderer and its passes, source coordinates, the
// code tokenizer, resource paragraphs, dialect repair, the heading outline and reference text.
#include "LirvexCore/markdown/EditorSemanticSnapshot.h"
#include "LirvexCore/markdown/MarkdownBlockDocument.h"
#include "LirvexCore/markdown/MarkdownDialectRepair.h"
#include "LirvexCore/markdown/MarkdownOutline.h"
#include "LirvexCore/markdown/MarkdownReferenceBudget.h"
#include "LirvexCore/markdown/MarkdownRenderer.h"
#include "LirvexCore/markdown/MarkdownResourceNodeClassification.h"
#include "LirvexCore/markdown/MarkdownSemanticRanges.h"
#include "LirvexCore/markdown/MarkdownSourceCoordinates.h"
#include "LirvexCore/markdown/SyntaxTokenizer.h"
#include "LirvexCore/markdown/TaskListWriteBack.h"
#include "LirvexCore/markdown/ReferenceMarkdownRenderer.h"
