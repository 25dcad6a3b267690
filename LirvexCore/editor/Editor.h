#pragma once

// The editor's shared values: the tokenizer's vocabulary, the semantic snapshot's value types and
// fence languages, and the DOM projection model; the editor's text model: chunked text, edit events
// and their notification, layout generations and provisional layout, background semantic work.
#include "LirvexCore/editor/ChunkedText.h"
#include "LirvexCore/editor/ContentEditEvent.h"
#include "LirvexCore/editor/DocumentSession.h"
#include "LirvexCore/editor/EditorGeometryMutationGateway.h"
#include "LirvexCore/editor/EditorProvisionalLayout.h"
#include "LirvexCore/editor/EditorSemanticWorkCoordinator.h"
#include "LirvexCore/editor/MarkdownDOMProjection.h"
#include "LirvexCore/editor/MarkdownFenceLanguage.h"
#include "LirvexCore/editor/MarkdownMappingDiagnostics.h"
#include "LirvexCore/editor/MarkdownParserConfiguration.h"
#include "LirvexCore/editor/MarkdownSemanticBlock.h"
#include "LirvexCore/editor/MarkdownSemanticMermaidBlock.h"
#include "LirvexCore/editor/MarkdownSemanticRange.h"
#include "LirvexCore/editor/MarkdownSemanticTable.h"
#include "LirvexCore/editor/ProjectionRangeLedger.h"
#include "LirvexCore/editor/SyntaxVocabulary.h"
#include "LirvexCore/editor/TextChangeNotifier.h"
#include "LirvexCore/editor/ValueHashing.h"
