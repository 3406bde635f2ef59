// The bare-metal loader links Debian's static libcrypto for its MD5 digest alone. The digest
// object clears its context through OPENSSL_cleanse, which otherwise comes with the processor
// feature probe of the library; this one definition keeps that out of the image.
#ifdef HALDRUNE_PC
#include <stddef.h>
#include "loader/users/users_internal.h"

extern "C" void OPENSSL_cleanse(void* p, size_t n) { UserWipe(p, static_cast<uint32_t>(n)); }
#endif
