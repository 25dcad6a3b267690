#include "LirvexCore/platform/SHA256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

namespace lirvex {

struct SHA256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

// Making the context and starting the digest are where a hash allocates: the context, the
// provider's state for it, and a name OpenSSL keeps while it finds the SHA-256 method. With the
// arguments fixed here and SHA-256 in every provider OpenSSL ships, memory is what is left for
// them to fail on, so a failure is reported as memory refused: the caller refuses its work, and the
// process goes on. The error queue would not tell more: OpenSSL 3.0 reports a provider refused
// memory for its state as a failed initialisation, and recording an error takes memory too. An
// OpenSSL configured to offer no SHA-256 at all fails here the same way, refusing every hash.
SHA256::SHA256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

SHA256::~SHA256() = default;

// Feeding and finishing a started SHA-256 digest allocate nothing, so a failure there is not for
// want of memory but a fault, after which no digest could be trusted.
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
