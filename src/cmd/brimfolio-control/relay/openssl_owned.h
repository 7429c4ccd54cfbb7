#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace controlserver::relay {

// Frees whichever OpenSSL object it is handed.
struct OpenSSLFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// An OpenSSL object that frees itself.
template <class T>
using Owned = std::unique_ptr<T, OpenSSLFree>;

}  // namespace controlserver::relay
