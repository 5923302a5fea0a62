// OpenSSL, loaded at the first secure connection rather than at start: a check over plain
// POP3 never maps it. The functions that the socket layer calls are defined here under their
// own names; each finds OpenSSL's function on its first call and hands on. Without the library
// they fail as OpenSSL does when it cannot make an object (null, zero), so the connection fails
// as a TLS error; a plain connection does not notice.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace {

void* OpenSslFunction(const char* name) {
  // libssl brings libcrypto with it; dlsym on its handle finds the functions of both.
  static void* const library = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  return library != nullptr ? dlsym(library, name) : nullptr;
}

template <typename Result>
Result Zero() {
  return Result{};
}

}  // namespace

// A function with a result: that of OpenSSL's, or a zero of its type without the library.
#define TOVIK_OPENSSL(result, name, parameters, arguments)                                \
  extern "C" result name parameters {                                                     \
    static const auto real = reinterpret_cast<decltype(&::name)>(OpenSslFunction(#name)); \
    return real != nullptr ? real arguments : Zero<result>();                             \
  }
// A function without one.
#define TOVIK_OPENSSL_VOID(name, parameters, arguments)                                   \
  extern "C" void name parameters {                                                       \
    static const auto real = reinterpret_cast<decltype(&::name)>(OpenSslFunction(#name)); \
    if (real != nullptr) real arguments;                                                  \
  }

using CreateFunction = int (*)(BIO*);
using CtrlFunction = long (*)(BIO*, int, long, void*);
using ReadFunction = int (*)(BIO*, char*, int);
using WriteFunction = int (*)(BIO*, const char*, int);

TOVIK_OPENSSL(const SSL_METHOD*, TLS_client_method, (void), ())
TOVIK_OPENSSL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
TOVIK_OPENSSL_VOID(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
TOVIK_OPENSSL(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
              (ctx, cmd, larg, parg))
TOVIK_OPENSSL(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
TOVIK_OPENSSL(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t options), (ctx, options))
TOVIK_OPENSSL_VOID(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                   (ctx, mode, callback))
TOVIK_OPENSSL(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
TOVIK_OPENSSL_VOID(SSL_free, (SSL * ssl), (ssl))
TOVIK_OPENSSL(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
TOVIK_OPENSSL_VOID(SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))
TOVIK_OPENSSL_VOID(SSL_set_hostflags, (SSL * ssl, unsigned int flags), (ssl, flags))
TOVIK_OPENSSL(int, SSL_set1_host, (SSL * ssl, const char* name), (ssl, name))
TOVIK_OPENSSL(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
TOVIK_OPENSSL(int, SSL_connect, (SSL * ssl), (ssl))
TOVIK_OPENSSL(int, SSL_read, (SSL * ssl, void* buffer, int size), (ssl, buffer, size))
TOVIK_OPENSSL(int, SSL_write, (SSL * ssl, const void* buffer, int size), (ssl, buffer, size))
TOVIK_OPENSSL(int, SSL_shutdown, (SSL * ssl), (ssl))
TOVIK_OPENSSL(int, SSL_get_error, (const SSL* ssl, int result), (ssl, result))
TOVIK_OPENSSL(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
TOVIK_OPENSSL(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ip),
              (param, ip))
TOVIK_OPENSSL(const char*, X509_verify_cert_error_string, (long error), (error))
TOVIK_OPENSSL_VOID(ERR_clear_error, (void), ())
TOVIK_OPENSSL(unsigned long, ERR_get_error, (void), ())
TOVIK_OPENSSL_VOID(ERR_error_string_n, (unsigned long error, char* buffer, size_t size),
                   (error, buffer, size))
TOVIK_OPENSSL(int, BIO_get_new_index, (void), ())
TOVIK_OPENSSL(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
TOVIK_OPENSSL(int, BIO_meth_set_create, (BIO_METHOD * method, CreateFunction create),
              (method, create))
TOVIK_OPENSSL(int, BIO_meth_set_ctrl, (BIO_METHOD * method, CtrlFunction ctrl), (method, ctrl))
TOVIK_OPENSSL(int, BIO_meth_set_read, (BIO_METHOD * method, ReadFunction read), (method, read))
TOVIK_OPENSSL(int, BIO_meth_set_write, (BIO_METHOD * method, WriteFunction write), (method, write))
TOVIK_OPENSSL(BIO*, BIO_new, (const BIO_METHOD* method), (method))
TOVIK_OPENSSL(void*, BIO_get_data, (BIO * bio), (bio))
TOVIK_OPENSSL_VOID(BIO_set_data, (BIO * bio, void* data), (bio, data))
TOVIK_OPENSSL_VOID(BIO_set_init, (BIO * bio, int init), (bio, init))
TOVIK_OPENSSL_VOID(BIO_set_flags, (BIO * bio, int flags), (bio, flags))
TOVIK_OPENSSL_VOID(BIO_clear_flags, (BIO * bio, int flags), (bio, flags))
TOVIK_OPENSSL(int, BIO_test_flags, (const BIO* bio, int flags), (bio, flags))
