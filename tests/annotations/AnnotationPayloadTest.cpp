/*
 * Fixes the wire forms of AnnotationPayload and AnnotationOutputPayload: the exact bytes encode
 * writes for each scope kind, what decode recovers and refuses, and the fenced form. In the fenced
 * form keys are snake_case and free text is wrapped by a CollabDataFence. Each payload is built
 * from an Annotation or an AnnotationOutput, so these expectations also fix which fields are
 * carried over and which are dropped.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

constexpr double madeAt = 1765700848.75;  // 2025-12-14T08:27:28.75Z

// Every annotation here uses a lower-case id, an instruction containing a slash, and an updatedAt
// 60 seconds after createdAt. The output shows the id upper-cased, "/" escaped, and times 60
// seconds apart.
Annotation annotationOf(AnnotationScope scope, std::optional<AnnotationAction> action = std::nullopt,
                        std::vector<std::string> attachments = {}, std::optional<std::string> agent = std::nullopt) {
    return Annotation("0f8fad5b-d9cb-469f-a165-70867728950e", {"/Users/me/notes/plan.md", "00ab"}, std::move(scope),
                      "请看/这里", action, std::move(agent), std::move(attachments), madeAt, madeAt + 60,
                      AnnotationState::delivered);
}

// The fence is built from a function that always returns the same number, so expected values can
// be computed by calling the same fence.
CollabDataFence fixedFence() {
    auto number = [] { return std::uint64_t{0x1234}; };
    return CollabDataFence(number);
}

// A document scope writes no action, agent or anchor keys but does write an empty attachments
// array. Keys are sorted, "/" becomes "\/", and non-ASCII text stays as UTF-8.
TEST(AnnotationPayloadTest, DocumentScopeBytes) {
    AnnotationPayload payload(annotationOf(AnnotationScope::document()));
    EXPECT_EQ(AnnotationPayload::encode(payload),
              R"({"attachments":[],"createdAt":"2025-12-14T08:27:28Z","documentPath":"\/Users\/me\/notes\/plan.md",)"
              R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E","instruction":"请看\/这里","scope":"document",)"
              R"("state":"delivered","updatedAt":"2025-12-14T08:28:28Z"})");
    auto decoded = AnnotationPayload::decode(AnnotationPayload::encode(payload));
    EXPECT_EQ(decoded.documentPath, "/Users/me/notes/plan.md");
    // Times come back whole: the fraction is not written.
    EXPECT_EQ(decoded.createdAt, 1765700848.0);
    // After the original times are copied back, every other field must survive the round trip.
    decoded.createdAt = payload.createdAt;
    decoded.updatedAt = payload.updatedAt;
    EXPECT_EQ(decoded, payload);
}

TEST(AnnotationPayloadTest, SelectionRegionAndElement) {
    auto anchor = AnnotationAnchor::make(u"line one\nthe quoted part\n", 9, 10)->inContainer("sec/2");
    AnnotationPayload selection(
        annotationOf(AnnotationScope::selection(anchor), AnnotationAction::delete_, {"附件/20250101/a.png"}, "codex"));
    // The action adds its raw value and its convention text as actionNote. The anchor is flattened
    // into top-level keys, while prefix, suffix and the unset page are not written.
    EXPECT_EQ(AnnotationPayload::encode(selection),
              R"({"action":"delete","actionNote":"删掉这段引文，改 .md 即可。","agent":"codex",)"
              R"("attachments":["附件\/20250101\/a.png"],"container":"sec\/2","createdAt":"2025-12-14T08:27:28Z",)"
              R"("documentPath":"\/Users\/me\/notes\/plan.md","id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
              R"("instruction":"请看\/这里","length":10,"line":2,"location":9,"quote":"the quoted",)"
              R"("scope":"selection","state":"delivered","updatedAt":"2025-12-14T08:28:28Z"})");
    auto selectionBack = AnnotationPayload::decode(AnnotationPayload::encode(selection));
    EXPECT_FALSE(selectionBack.page);
    EXPECT_EQ(selectionBack.quote, "the quoted");
    selectionBack.createdAt = selection.createdAt;  // written in whole seconds
    selectionBack.updatedAt = selection.updatedAt;
    EXPECT_EQ(selectionBack, selection);

    AnnotationRegionAnchor region{"shots/1.png", 0.1, 0.25, 0.5, 0.5, std::nullopt, std::nullopt};
    AnnotationPayload regionPayload(annotationOf(AnnotationScope::region(region)));
    auto regionJSON = nlohmann::json::parse(AnnotationPayload::encode(regionPayload));
    // A region scope writes a nested "region" object whose path key is "screenshot". The unset
    // scroll and page are omitted, no quote is written, and decode rebuilds the same region.
    EXPECT_EQ(regionJSON["region"],
              nlohmann::json::parse(R"({"screenshot":"shots/1.png","x":0.1,"y":0.25,"width":0.5,"height":0.5})"));
    EXPECT_FALSE(regionJSON.contains("quote"));
    EXPECT_EQ(AnnotationPayload::decode(AnnotationPayload::encode(regionPayload)).region, regionPayload.region);

    AnnotationElementAnchor element{
        AnnotationElementAnchor::Host::delimitedTable, "r1/c2", "B1", std::nullopt, 20.0, std::nullopt, "deadbeef"};
    AnnotationPayload elementPayload(annotationOf(AnnotationScope::element(element)));
    auto elementJSON = nlohmann::json::parse(AnnotationPayload::encode(elementPayload));
    // The fingerprint is not carried.
    EXPECT_EQ(elementJSON["element"],
              nlohmann::json::parse(R"({"host":"delimitedTable","path":"r1/c2","label":"B1","height":20})"));
}

// Compared with encode, the fenced form wraps the document path, instruction, quote and every
// path-like value in the fence and leaves ids, enums, times and numbers bare. It omits an empty
// attachments list and writes unset region and element fields as null.
TEST(AnnotationPayloadTest, FencedForm) {
    const auto fence = fixedFence();
    auto w = [&](const std::string& value) { return fence.wrapInline(value); };

    AnnotationPayload plain(annotationOf(AnnotationScope::document()));
    EXPECT_EQ(plain.fenced(fence), nlohmann::json({
                                       {"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                       {"document_path", w("/Users/me/notes/plan.md")},
                                       {"scope", "document"},
                                       {"instruction", w("请看/这里")},
                                       {"state", "delivered"},
                                       {"created_at", "2025-12-14T08:27:28Z"},
                                       {"updated_at", "2025-12-14T08:28:28Z"},
                                   }));

    auto anchor = *AnnotationAnchor::make(u"the quoted part", 4, 6);
    AnnotationPayload selection(
        annotationOf(AnnotationScope::selection(anchor), AnnotationAction::explain, {"a.png", "b.txt"}, "claude"));
    auto fenced = selection.fenced(fence);
    EXPECT_EQ(fenced["quote"], w("quoted"));
    EXPECT_EQ(fenced["location"], 4);
    EXPECT_EQ(fenced["length"], 6);
    EXPECT_EQ(fenced["line"], 1);
    EXPECT_FALSE(fenced.contains("page"));
    EXPECT_FALSE(fenced.contains("container"));
    EXPECT_EQ(fenced["action"], "explain");
    EXPECT_EQ(fenced["action_note"], "就这段引文向用户解释，直接答复，不要改文件。");
    EXPECT_EQ(fenced["agent"], "claude");
    // Each attachment becomes an object of kind "inbox_file" holding its wrapped relative path.
    EXPECT_EQ(fenced["attachments"],
              nlohmann::json::parse(R"([{"kind":"inbox_file","relative_path":")" + w("a.png") +
                                    R"("},{"kind":"inbox_file","relative_path":")" + w("b.txt") + R"("}])"));

    AnnotationRegionAnchor region{"shots/1.png", 0.1, 0.2, 0.3, 0.4, std::nullopt, std::nullopt};
    EXPECT_EQ(AnnotationPayload(annotationOf(AnnotationScope::region(region))).fenced(fence)["region"],
              nlohmann::json({{"screenshot", w("shots/1.png")},
                              {"x", 0.1},
                              {"y", 0.2},
                              {"width", 0.3},
                              {"height", 0.4},
                              {"scroll_ratio", nullptr},
                              {"page", nullptr}}));
    AnnotationElementAnchor element{AnnotationElementAnchor::Host::html,
                                    "main/p",
                                    "第一段",
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt};
    EXPECT_EQ(AnnotationPayload(annotationOf(AnnotationScope::element(element))).fenced(fence)["element"],
              nlohmann::json({{"host", "html"},
                              {"path", w("main/p")},
                              {"label", w("第一段")},
                              {"width", nullptr},
                              {"height", nullptr},
                              {"thumbnail", nullptr}}));
}

// Decode reads a null quote as absent. It throws AnnotationDecodingError when attachments are
// missing or not strings, when times carry fractions, when a region lacks its height, or when the
// text is not JSON.
TEST(AnnotationPayloadTest, Decoding) {
    const std::string base =
        R"("createdAt":"2025-12-14T08:27:28Z","documentPath":"\/a\/b.md","id":"X","instruction":"i",)"
        R"("scope":"selection","state":"draft","updatedAt":"2025-12-14T08:27:28Z")";
    auto withQuoteNull = AnnotationPayload::decode("{" + base + R"(,"attachments":[],"quote":null})");
    EXPECT_FALSE(withQuoteNull.quote);
    EXPECT_EQ(withQuoteNull.documentPath, "/a/b.md");
    const std::string failing[] = {
        "{" + base + "}",                       // no attachments
        "{" + base + R"(,"attachments":[1]})",  // wrong element type
        R"({"attachments":[],"createdAt":"2025-12-14T08:27:28.5Z","documentPath":"p","id":"X","instruction":"i",)"
        R"("scope":"document","state":"draft","updatedAt":"2025-12-14T08:27:28Z"})",  // fractional seconds
        "{" + base + R"(,"attachments":[],"region":{"screenshot":"s","x":0,"y":0,"width":1}})",
        "not json",
    };
    for (const auto& text : failing) EXPECT_THROW(AnnotationPayload::decode(text), AnnotationDecodingError) << text;
}

// The output payload upper-cases its ids, writes reachable, and drops the path's file ID. The
// failing decode below lacks only the reachable key.
TEST(AnnotationOutputPayloadTest, Bytes) {
    AnnotationOutput output{"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
                            {"/w/out/report.md", "01"},
                            "codex",
                            "回答批注的报告",
                            madeAt,
                            {"0f8fad5b-d9cb-469f-a165-70867728950e"},
                            false};
    AnnotationOutputPayload payload(output);
    const std::string json = AnnotationOutputPayload::encode(payload);
    EXPECT_EQ(json, R"({"annotationIDs":["0F8FAD5B-D9CB-469F-A165-70867728950E"],"client":"codex",)"
                    R"("id":"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11","path":"\/w\/out\/report.md","reachable":false,)"
                    R"("registeredAt":"2025-12-14T08:27:28Z","summary":"回答批注的报告"})");
    auto back = AnnotationOutputPayload::decode(json);
    back.registeredAt = payload.registeredAt;
    EXPECT_EQ(back, payload);
    EXPECT_THROW(AnnotationOutputPayload::decode(R"({"annotationIDs":[],"client":"c","id":"i","path":"p",)"
                                                 R"("registeredAt":"2025-12-14T08:27:28Z","summary":"s"})"),
                 AnnotationDecodingError);
}

}  // namespace
}  // namespace lirvex
