// A library with a block of initial-exec TLS, KCTEST_TLS_BYTES bytes: loading it takes that much of
// the static TLS that the system keeps spare for libraries loaded later, or fails when no room is
// left. Several sizes of it use that reserve up in a test.
#include <cstddef>

__thread char kctestStaticTlsBlock[KCTEST_TLS_BYTES] __attribute__((tls_model("initial-exec")));

// The block's address on the calling thread; its initial-exec access is what asks for the room.
extern "C" char* kctest_static_tls_block() { return kctestStaticTlsBlock; }
