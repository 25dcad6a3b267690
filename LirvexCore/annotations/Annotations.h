#pragma once

// Annotations: the value model, anchors, payloads, re-anchoring and the annotation store.
#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationAnchor.h"
#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/annotations/AnnotationPayload.h"
#include "LirvexCore/annotations/AnnotationRelocator.h"
#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/annotations/DeliveredMark.h"
#include "LirvexCore/annotations/ElementAnchorVerifier.h"
#include "LirvexCore/annotations/MarkdownChangeScript.h"
#include "LirvexCore/annotations/MarkdownThreeWayMerge.h"
