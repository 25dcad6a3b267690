#pragma once

// Annotations: the value model, anchors, payloads, re-anchoring and the annotation store.
#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/annotations/MarkdownChangeScript.h"
#include "LirvexCore/annotations/MarkdownThreeWayMerge.h"
#include "LirvexCore/annotations/AnnotationRelocator.h"
#include "LirvexCore/annotations/ElementAnchorVerifier.h"
