// OpenSSL's libcrypto, opened at the first digest or signature check rather than at start-up: the
// program only hashes downloads and checks an update's signature, yet loading the library relocates
// about 1.4 MiB of its tables in every start. Each function below has libcrypto's name and signature
// and forwards to libcrypto's own; when the library cannot be loaded, each answers the failure its
// callers already handle (no context, no algorithm, 0).
#include <openssl/evp.h>

#include "core/base/lazy_library.h"

namespace {

constinit tavrelin_core::LazyLibrary library("libcrypto.so.3");

}  // namespace

extern "C" {

#define FORWARD(result, name, failure, params, args) \
    TAVRELIN_LAZY_FORWARD(library, result, name, failure, params, args)

FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, nullptr, (), ())
FORWARD(EVP_MD*, EVP_MD_fetch, nullptr, (OSSL_LIB_CTX* context, char const* algorithm, char const* properties),
        (context, algorithm, properties))
FORWARD(EVP_MD const*, EVP_sha256, nullptr, (), ())
FORWARD(int, EVP_DigestInit_ex, 0, (EVP_MD_CTX* context, EVP_MD const* type, ENGINE* engine), (context, type, engine))
FORWARD(int, EVP_DigestInit_ex2, 0, (EVP_MD_CTX* context, EVP_MD const* type, OSSL_PARAM const params[]),
        (context, type, params))
FORWARD(int, EVP_DigestUpdate, 0, (EVP_MD_CTX* context, void const* data, size_t count), (context, data, count))
FORWARD(int, EVP_DigestFinal_ex, 0, (EVP_MD_CTX* context, unsigned char* md, unsigned int* size),
        (context, md, size))
FORWARD(int, EVP_Digest, 0,
        (void const* data, size_t count, unsigned char* md, unsigned int* size, EVP_MD const* type, ENGINE* engine),
        (data, count, md, size, type, engine))
FORWARD(EVP_PKEY*, EVP_PKEY_new_raw_public_key, nullptr,
        (int type, ENGINE* engine, unsigned char const* key, size_t length), (type, engine, key, length))
FORWARD(int, EVP_DigestVerifyInit, 0,
        (EVP_MD_CTX* context, EVP_PKEY_CTX** key_context, EVP_MD const* type, ENGINE* engine, EVP_PKEY* key),
        (context, key_context, type, engine, key))
FORWARD(int, EVP_DigestVerify, 0,
        (EVP_MD_CTX* context, unsigned char const* signature, size_t signature_length, unsigned char const* data,
         size_t length),
        (context, signature, signature_length, data, length))

TAVRELIN_LAZY_FORWARD_VOID(library, EVP_MD_CTX_free, (EVP_MD_CTX* context), (context))
TAVRELIN_LAZY_FORWARD_VOID(library, EVP_MD_free, (EVP_MD* md), (md))
TAVRELIN_LAZY_FORWARD_VOID(library, EVP_PKEY_free, (EVP_PKEY* key), (key))

#undef FORWARD

}  // extern "C"
