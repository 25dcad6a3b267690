// Random bytes as the files of a pack: the decoders must never crash and must refuse only with
// LirvexPackError; whatever they accept must write back to a text that reads as the same records.
//
// Input: byte 0 picks the file (manifest, docs, messages, actions); the rest is its content.
// Links: lirvex_collab_store
#include "LirvexCore/collab-store/LirvexPackFormat.h"
#include "fuzz/FuzzSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using lirvex::fuzz::check;

using namespace lirvex::LirvexPack;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0: {
                auto manifest = decodeManifest(bytes);
                check(decodeManifest(encode(manifest)) == manifest, "manifest round trip");
                break;
            }
            case 1: {
                auto docs = decodeDocs(bytes);
                check(decodeDocs(encode(docs)) == docs, "docs round trip");
                break;
            }
            case 2: {
                auto rows = decodeMessageLines(bytes);
                check(decodeMessageLines(encodeLines(rows)) == rows, "message lines round trip");
                break;
            }
            default: {
                auto rows = decodeActionLines(bytes);
                check(decodeActionLines(encodeLines(rows)) == rows, "action lines round trip");
                break;
            }
        }
    } catch (const lirvex::LirvexPackError&) {
    }
    return 0;
}
