#include "LirvexCore/platform/SHA256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace lirvex {

struct SHA256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

SHA256::SHA256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

SHA256::~SHA256() = default;

void SHA256::update(const void* data, std::size_t count) {
    if (count > 0 && EVP_DigestUpdate(context_->ctx, data, count) != 1) std::abort();
}

SHA256::Digest SHA256::finalize() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    return digest;
}

SHA256::Digest SHA256::hash(const void* data, std::size_t count) {
    SHA256 hasher;
    hasher.update(data, count);
    return hasher.finalize();
}

}  // namespace lirvex
