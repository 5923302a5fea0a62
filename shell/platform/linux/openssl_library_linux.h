// OpenSSL, loaded at the first secure connection rather than at start: a check over plain
// POP3 never maps it. Without the library the handshake fails as a TLS error; a plain
// connection does not notice.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "shell/platform/linux/loaded_library.h"

// The functions the socket layer calls. OpenSSL's macros over them (SSL_CTX_set_mode,
// BIO_set_retry_read, ...) would call the names directly, so their callers spell them out.
#define TOVIK_OPENSSL_FUNCTIONS(X)    \
  X(TLS_client_method)                \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_new)                          \
  X(SSL_free)                         \
  X(SSL_ctrl)                         \
  X(SSL_set_bio)                      \
  X(SSL_set_hostflags)                \
  X(SSL_set1_host)                    \
  X(SSL_get0_param)                   \
  X(SSL_connect)                      \
  X(SSL_read)                         \
  X(SSL_write)                        \
  X(SSL_shutdown)                     \
  X(SSL_get_error)                    \
  X(SSL_get_verify_result)            \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_verify_cert_error_string)    \
  X(ERR_clear_error)                  \
  X(ERR_get_error)                    \
  X(ERR_error_string_n)               \
  X(BIO_get_new_index)                \
  X(BIO_meth_new)                     \
  X(BIO_meth_set_create)              \
  X(BIO_meth_set_ctrl)                \
  X(BIO_meth_set_read)                \
  X(BIO_meth_set_write)               \
  X(BIO_new)                          \
  X(BIO_get_data)                     \
  X(BIO_set_data)                     \
  X(BIO_set_init)                     \
  X(BIO_set_flags)                    \
  X(BIO_clear_flags)                  \
  X(BIO_test_flags)

namespace tovik {

struct OpenSsl {
  // libssl brings libcrypto with it; dlsym on its handle finds the functions of both.
  static constexpr char kSoname[] = "libssl.so.3";
  TOVIK_LIBRARY_TABLE(TOVIK_OPENSSL_FUNCTIONS)
};

}  // namespace tovik
