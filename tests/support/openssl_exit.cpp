// Daemon threads run detached and may still be in a handshake while a test's process exits.
// OpenSSL's own clean-up at exit would then free its per-thread keys under them, and the state
// such a thread allocates afterwards is reported as leaked. The process exits without that
// clean-up instead, as the program does.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
