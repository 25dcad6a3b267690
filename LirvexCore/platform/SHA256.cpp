#include "LirvexCore/platform/SHA256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace lirvex {
namespace {

// OpenSSL's start-up, checked at each step. Its default context comes first: where OpenSSL could
// not make it, every later call that finds the default context would use one without its lock and
// crash, so nothing else may touch OpenSSL then. The configuration follows, then the SHA-256
// method, fetched here once rather than looked up by name at every hash. An OpenSSL configured to
// offer no SHA-256 at all fails here too; no hash could be made in it.
const EVP_MD* startOpenSSL() {
    if (OSSL_LIB_CTX_get0_global_default() == nullptr) return nullptr;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return nullptr;
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
}

// Kept for the process; none when the start-up failed.
const EVP_MD* sha256Method() {
    static const EVP_MD* const method = startOpenSSL();
    return method;
}

// The one line, written without memory (which is what ran out), then the end.
[[noreturn]] void endForWantOfMemory() {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s: out of memory\n", program_invocation_short_name);
    if (length > 0) {
        const std::size_t count = std::min(static_cast<std::size_t>(length), sizeof line - 1);
        for (std::size_t done = 0; done < count;) {
            const ssize_t written = ::write(STDERR_FILENO, line + done, count - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
    }
    ::_exit(71);
}

}  // namespace

struct SHA256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

bool SHA256::start() { return sha256Method() != nullptr; }

// Making the context and starting the digest are where a hash allocates: the context and the
// provider's state for it. With the method fetched at the start-up and SHA-256 in every provider
// OpenSSL ships, memory is what is left for them to fail on, so a failure is reported as memory
// refused: the caller refuses its work, and the process goes on. The error queue would not tell
// more: OpenSSL 3.0 reports a provider refused memory for its state as a failed initialisation,
// and recording an error takes memory too.
SHA256::SHA256() : context_(std::make_unique<Context>()) {
    const EVP_MD* method = sha256Method();
    if (method == nullptr) endForWantOfMemory();
    context_->ctx = EVP_MD_CTX_new();
    if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, method, nullptr) != 1) {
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
